/*
 * Reads what a GOES ABI file name says into typed values, without touching the file. The name is
 * cut from its path, split at underscores, and its fields are handed to the satellite, product and
 * timestamp readers. A required field that is absent or malformed ends the parse with a message,
 * and the first fault found is the one reported. An unknown satellite is kept as text, and a mode
 * or channel that is no number is just left absent.
 */
#include "sl_sat/goes.hpp"

#include <array>
#include <chrono>
#include <vector>

#include "sl_nexrad/text.hpp"
#include "sl_store/path_name.hpp"

namespace sl_sat::goes {

namespace text = sl_nexrad::text;
namespace chr = std::chrono;

namespace {

// The span of a nanosecond instant, in whole years.
constexpr std::int64_t kFirstYear = 1678;
constexpr std::int64_t kLastYear = 2261;

struct Spelling {
  std::string_view plain, goes, dashed;
  GoesSatellite::Kind kind;
};

// Written in upper case because parse folds its input first; a lower-case entry here would never
// match.
constexpr std::array<Spelling, 4> kSpellings{{
    {"G16", "GOES16", "GOES-16", GoesSatellite::Kind::G16},
    {"G17", "GOES17", "GOES-17", GoesSatellite::Kind::G17},
    {"G18", "GOES18", "GOES-18", GoesSatellite::Kind::G18},
    {"G19", "GOES19", "GOES-19", GoesSatellite::Kind::G19},
}};

// An unsigned 8-bit number, or absent for anything else.
std::optional<std::uint8_t> small_number(std::string_view word) {
  // The bound of 255 is what makes the narrowing cast below lossless.
  auto n = text::parse_unsigned(word, 255);
  if (!n) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

// Empty fields are kept, so "a__b" gives three, and even an empty stem gives one; the first field
// can thus be read unchecked.
std::vector<std::string_view> split_fields(std::string_view stem) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = stem.find('_', start);
    if (cut == std::string_view::npos) {
      fields.push_back(stem.substr(start));
      return fields;
    }
    fields.push_back(stem.substr(start, cut - start));
    start = cut + 1;
  }
}

std::unexpected<GoesParseError> parse_error(std::string message) {
  return std::unexpected(GoesParseError{std::move(message)});
}

}  // namespace

std::optional<std::string_view> last_path_component(std::string_view path) {
  return sl_store::path_name::last_component(path);
}

// Cannot fail: " goes-16 " becomes G16, while an unlisted name such as "x" is kept as Other with
// the text "X".
GoesSatellite GoesSatellite::parse(std::string_view input) {
  std::string upper = text::ascii_upper(text::trim(input));
  for (const Spelling& s : kSpellings) {
    if (upper == s.plain || upper == s.goes || upper == s.dashed) return GoesSatellite(s.kind, {});
  }
  return GoesSatellite(Kind::Other, std::move(upper));
}

// For Other the view points into this object, so it must not outlive it.
std::string_view GoesSatellite::as_str() const {
  switch (kind_) {
    case Kind::G16:
      return "G16";
    case Kind::G17:
      return "G17";
    case Kind::G18:
      return "G18";
    case Kind::G19:
      return "G19";
    case Kind::Other:
      break;
  }
  return other_;
}

std::string GoesParseError::debug() const {
  return "GoesParseError(" + text::quoted(message) + ")";
}

std::expected<Instant, std::string> parse_goes_timestamp(std::string_view token) {
  const std::string shown(token);
  if (token.empty() || (token[0] != 'c' && token[0] != 's' && token[0] != 'e')) {
    return std::unexpected("GOES timestamp missing prefix: " + shown);
  }
  const std::string_view d = token.substr(1);
  // Fourteen characters keep every fixed-width cut below inside the token; anything after them is
  // ignored.
  if (d.size() < 14) return std::unexpected("GOES timestamp too short: " + shown);
  const std::string component = "invalid GOES timestamp component in " + shown;
  auto year = text::parse_i64(d.substr(0, 4));
  if (!year) return std::unexpected(component);
  // Widths and bounds of day of year, hour, minute, second and tenths; the
  // bounds only keep the numbers small, the rules below judge them.
  constexpr std::array<std::pair<std::size_t, std::size_t>, 5> kFields{
      {{4, 3}, {7, 2}, {9, 2}, {11, 2}, {13, 1}}};
  std::array<std::uint64_t, 5> v{};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto n = text::parse_unsigned(d.substr(kFields[i].first, kFields[i].second), 999);
    if (!n) return std::unexpected(component);
    v[i] = *n;
  }
  const auto [doy, hour, minute, second, tenths] = v;
  const bool year_ok = *year >= kFirstYear && *year <= kLastYear;
  // Day 366 passes in 2024 but not in 2023. The year is tested first, so the leap rule is asked
  // only about a year in range.
  const unsigned days_in_year = year_ok && chr::year(static_cast<int>(*year)).is_leap() ? 366 : 365;
  if (!year_ok || doy < 1 || doy > days_in_year) {
    return std::unexpected("invalid GOES day-of-year timestamp: " + shown);
  }
  if (hour > 23 || minute > 59 || second > 59) {
    return std::unexpected("invalid GOES timestamp clock: " + shown);
  }
  const chr::sys_days first = chr::year(static_cast<int>(*year)) / chr::January / 1;
  // Day 1 is January 1 itself, hence the minus one; tenths become milliseconds, so
  // "s20240011200005" is 2024-01-01 12:00:00.5.
  return Instant(first) + chr::days(doy - 1) + chr::hours(hour) + chr::minutes(minute) +
         chr::seconds(second) + chr::milliseconds(100 * tenths);
}

// Only the last dash can start the mode part: "ABI-L2-DMWF-M6C14" gives product "ABI-L2-DMWF",
// mode 6 and channel 14. Without an M after that dash the whole token is the product.
ProductModeChannel parse_product_mode_channel(std::string_view token) {
  const std::size_t dash = token.rfind('-');
  if (dash == std::string_view::npos || dash + 1 >= token.size() || token[dash + 1] != 'M') {
    return {std::string(token), std::nullopt, std::nullopt};
  }
  ProductModeChannel out{std::string(token.substr(0, dash)), std::nullopt, std::nullopt};
  const std::string_view rest = token.substr(dash + 2);
  const std::size_t c = rest.find('C');
  if (c == std::string_view::npos) {
    out.mode = small_number(rest);
    return out;
  }
  // A part that is not a number up to 255 is left absent, while the product stays cut.
  out.mode = small_number(rest.substr(0, c));
  out.channel = small_number(rest.substr(c + 1));
  return out;
}

std::expected<GoesAbiFilename, GoesParseError> GoesAbiFilename::parse(std::string_view path) {
  const std::optional<std::string_view> name = last_path_component(path);
  if (!name || !text::is_utf8(*name)) return parse_error("GOES filename is not valid UTF-8");
  std::string_view stem = *name;
  if (stem.ends_with(".nc")) stem.remove_suffix(3);
  const std::string shown(stem);
  const std::vector<std::string_view> fields = split_fields(stem);
  if (fields[0] != "OR") return parse_error("GOES filename missing OR product prefix: " + shown);
  constexpr std::array<std::string_view, 5> kMissing{"product id", "satellite id", "start time",
                                                     "end time", "created time"};
  // Field i + 1 must exist at each step, so the message names the first one missing: four fields
  // stop at i = 3, "end time". Once the loop ends, the fixed indexes up to 5 below are valid;
  // fields after the sixth are ignored.
  for (std::size_t i = 0; i < kMissing.size(); ++i) {
    if (fields.size() < i + 2) {
      return parse_error("GOES filename missing " + std::string(kMissing[i]) + ": " + shown);
    }
  }
  GoesAbiFilename out;
  out.satellite = GoesSatellite::parse(fields[2]);
  ProductModeChannel pmc = parse_product_mode_channel(fields[1]);
  out.product = std::move(pmc.product);
  out.mode = pmc.mode;
  out.channel = pmc.channel;
  Instant* const times[] = {&out.scan_start, &out.scan_end, &out.created};
  for (std::size_t i = 0; i < 3; ++i) {
    auto t = parse_goes_timestamp(fields[3 + i]);
    if (!t) return parse_error(std::move(t.error()));
    *times[i] = *t;
  }
  return out;
}

}  // namespace sl_sat::goes
