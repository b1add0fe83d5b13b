/*
 * Turns the words of a thin command into ThinOptions and finds the latitude ring closest to a
 * given latitude. Parsing collects the option values first, then loads the ring file and checks
 * that the required options are present and in range. It does not look at the order of the rings;
 * check_rings does that, and nearest_ring relies on a list that passed it. A list may run in
 * either direction, and rings_rise supplies the direction that nearest_ring takes as an argument.
 */
#include <cmath>
#include <optional>

#include "sl_atms/thin.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_store/files.hpp"

namespace sl_atms {

namespace text = sl_nexrad::text;

namespace {

constexpr std::uint64_t kMaxNlon = 2147483647;  // cell indices are written as "<i4"

Result<std::vector<double>> ring_file(const std::string& path) {
  std::expected<std::string, sl_store::files::ReadError> bytes =
      sl_store::files::read_file(path, kLatitudesFileCap);
  if (!bytes) return fail(bytes.error().message(path));
  const std::string_view all(*bytes);
  if (!text::is_utf8(all)) return fail(path + ": stream did not contain valid UTF-8");
  std::vector<double> rings;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t lf = all.find('\n', start);
    // A last line without a newline ends at the end of the text.
    if (lf == std::string_view::npos) lf = all.size();
    std::string_view line = all.substr(start, lf - start);
    start = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    // Tested after trimming, so an indented # also starts a comment line.
    if (line.empty() || line.front() == '#') continue;
    std::expected<double, std::string> value = text::parse_f64(line);
    if (!value) return fail(path + ": " + std::string(line) + ": " + value.error());
    rings.push_back(*value);
  }
  return rings;
}

}  // namespace

Result<ThinOptions> parse_thin_options(std::span<const std::string> words) {
  if (words.empty()) return fail("--latitudes is required");
  std::optional<std::string> latitudes;
  std::optional<std::uint64_t> nlon;
  std::optional<double> origin, bin, zenith;
  // Words are taken as name and value pairs. A repeated option overwrites the earlier value, so
  // the last one counts.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& name = words[i];
    if (i + 1 == words.size()) return fail(name + " needs a value");
    const std::string& value = words[i + 1];
    auto float_option = [&](std::optional<double>& slot) -> Result<void> {
      std::expected<double, std::string> parsed = text::parse_f64(value);
      if (!parsed) return fail(name + " " + value + ": " + parsed.error());
      slot = *parsed;
      return {};
    };
    Result<void> taken;
    if (name == "--latitudes") {
      latitudes = value;
    } else if (name == "--nlon") {
      std::expected<std::uint64_t, std::string> parsed = text::parse_u64(value);
      if (!parsed) return fail("--nlon " + value + ": " + parsed.error());
      nlon = *parsed;
    } else if (name == "--bin-s") {
      taken = float_option(bin);
    } else if (name == "--origin-unix-s") {
      taken = float_option(origin);
    } else if (name == "--max-zenith") {
      taken = float_option(zenith);
    } else {
      return fail("unknown thin option " + name);
    }
    if (!taken) return std::unexpected(taken.error());
  }
  if (!latitudes) return fail("--latitudes is required");
  // The file is read before the other options are checked, so an unreadable file is reported ahead
  // of a missing --nlon.
  Result<std::vector<double>> rings = ring_file(*latitudes);
  if (!rings) return std::unexpected(rings.error());
  if (!nlon) return fail("--nlon is required");
  if (*nlon < 2) return fail("--nlon must be at least 2");
  if (*nlon > kMaxNlon) return fail("--nlon must be at most 2147483647");
  if (!bin) return fail("--bin-s is required");
  // Written as a negated comparison so that NaN is refused too.
  if (!(*bin > 0)) return fail("--bin-s must be positive");
  if (!origin) return fail("--origin-unix-s is required");
  ThinOptions options;
  options.latitudes = std::move(*rings);
  options.nlon = *nlon;
  options.bin_s = *bin;
  options.origin_unix_s = *origin;
  options.max_zenith = zenith.value_or(90.0);
  return options;
}

// Looks at the first two rings only; check_rings holds the rest of the list to that direction.
bool rings_rise(const std::vector<double>& rings) {
  return rings.size() >= 2 && rings[1] > rings[0];
}

Result<void> check_rings(const std::vector<double>& rings) {
  if (rings.size() < 2) return fail("--latitudes needs at least two rings");
  const bool rising = rings_rise(rings);
  for (std::size_t i = 1; i < rings.size(); ++i) {
    if ((rings[i] > rings[i - 1]) != rising) return fail("--latitudes must be monotonic");
  }
  return {};
}

// Binary search for the first ring not below x. With rings 90, 0, -90 and lat 30, x is -30 among
// -90, 0, 90, so lo ends at 1; the distances 60 and 30 then pick ring 1.
std::size_t nearest_ring(const std::vector<double>& rings, bool rising, double lat) {
  // A falling list is searched as the rising list of its negated values.
  const double x = rising ? lat : -lat;
  auto value = [&](std::size_t i) { return rising ? rings[i] : -rings[i]; };
  const std::size_t n = rings.size();
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (value(mid) < x) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Latitudes beyond either end take the end ring, which also keeps lo - 1 and lo valid below.
  if (lo == 0) return 0;
  if (lo == n) return n - 1;
  // A tie goes to the ring earlier in the list.
  return std::fabs(x - value(lo - 1)) > std::fabs(value(lo) - x) ? lo : lo - 1;
}

}  // namespace sl_atms
