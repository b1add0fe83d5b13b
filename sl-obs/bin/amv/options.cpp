/*
 * Turns the command line into an Options value through one table that pairs each option name with
 * the function that stores its value. A setter checks its own value and returns a failure text or
 * an empty status. What an option means together with others is not looked at here: the table has
 * no mark for a required option, and a missing --satellite, for example, is turned down by
 * list_granules.
 */
#include "options.hpp"

#include <array>
#include <cmath>

#include "sl_nexrad/text.hpp"

namespace sl_amv {

namespace cli = sl_obs::cli;
namespace text = sl_nexrad::text;
using cli::Status;
using sl_nexrad::s3::fail;

// Nothing ties this text to kOptions or to the defaults it quotes, so a new option or a changed
// default, such as kDefaultProduct, has to be edited here as well.
const std::string_view kUsage = R"(usage: sl_amv <list|fetch|table|verify> [OPTIONS]
       sl_amv --version | --help | --abi

  list    report the DMW granules a (satellite, window) resolves to, moving nothing
  fetch   download them into the content-addressed cache with a sha256 and the
          bucket's LastModified per file
  table   decode granules into a `nimbo-obs.table.v2` CSV of u and v rows
  verify  re-hash a table against the record written beside it

acquisition options (list, fetch)
  --satellite ID        G16 / G17 / G18 / G19; selects noaa-goes{NN}
  --product NAME        default ABI-L2-DMWF (full disk, hourly); DMWC is the CONUS
                        sector at five minutes
  --bands LIST          comma-separated band numbers to keep (default all)
  --start TIME          window start, e.g. 2026-09-01T18:00:00Z
  --end TIME            window end (inclusive; whole hours are listed)
  --cache DIR           object cache root; layout <cache>/satellite/<bucket>/<key>
  --no-cache            always re-download

table options
  --files LIST          granule paths, comma-separated (or repeat --files)
  --out FILE.csv        the table; a .json record is written beside it
  --fetch-record FILE   a `fetch` record, for per-file latency and receipt
                        times; repeat it for several satellites
  --thin-deg D          box size in degrees (default 0.5)
  --thin-layer-hpa L    layer thickness in hPa (default 50)
  --no-thin             keep every vector
  --max-zenith-deg A    drop vectors seen past this local zenith angle (default 68)

verify options
  --file FILE.csv --record FILE.json
)";

namespace {

// Each use adds one path, taken whole: unlike the value of --bands it is not split, so a comma
// stays part of the path.
Status add_fetch_record(Options& o, std::string_view v) {
  o.fetch_records.emplace_back(v);
  return {};
}

// A repeated --bands replaces the earlier list; the first bad token ends it.
Status set_bands(Options& o, std::string_view v) {
  // Collected apart from the options, so a bad token leaves an earlier list as it was. Repeated
  // bands are kept, which does not matter to the listing, as it only searches for a match.
  std::vector<std::uint8_t> bands;
  for (const std::string& token : cli::split_list(v)) {
    auto n = text::parse_unsigned(token, 255);
    if (!n) return fail("--bands token " + text::quoted(token) + " is not a band");
    // Checked apart from the parse so that 17 is told the valid range. The range also makes the
    // narrowing to eight bits below lossless.
    if (*n < 1 || *n > 16) return fail("band " + std::to_string(*n) + " is outside ABI's 1..16");
    bands.push_back(static_cast<std::uint8_t>(*n));
  }
  // An empty list must not be stored: the listing would take it as a filter that no granule
  // passes, not as no filter.
  if (bands.empty()) return fail("--bands named no band");
  o.bands = std::move(bands);
  return {};
}

// A finite number above zero, read without surrounding blanks.
Result<double> positive(std::string_view name, std::string_view v) {
  auto x = text::parse_f64(v);
  if (!x) {
    return fail(std::string(name) + " expects a number, got " + text::quoted(v));
  }
  // Zero is refused along with negative numbers, infinities and NaN, so 0.5 passes while 0 and -1
  // fail.
  if (!std::isfinite(*x) || !(*x > 0)) {
    return fail(std::string(name) + " must be positive, got " + text::quoted(v));
  }
  return *x;
}

// One setter serves several number options: Field is the member to write and Name the option its
// failure texts quote. The member is written only once the value has passed.
template <auto Field, const std::string_view& Name>
Status set_positive(Options& o, std::string_view v) {
  auto x = positive(Name, v);
  if (!x) return std::unexpected(x.error());
  o.*Field = *x;
  return {};
}

// Named constants, not literals in the table, because a reference template parameter needs an
// object with static storage.
constexpr std::string_view kThinDeg = "--thin-deg";
constexpr std::string_view kThinLayer = "--thin-layer-hpa";
constexpr std::string_view kMaxZenith = "--max-zenith-deg";

// The bool is true for the entries that set_flag handles, which take no value. The array size must
// follow the entries: too small does not compile, while too large adds blank entries at the end.
constexpr std::array<cli::OptionSpec<Options>, 16> kOptions{{
    {"--satellite", false, cli::set_text<&Options::satellite>},
    {"--product", false, cli::set_text<&Options::product>},
    {"--bands", false, set_bands},
    {"--start", false, cli::set_text<&Options::start>},
    {"--end", false, cli::set_text<&Options::end>},
    {"--cache", false, cli::set_text<&Options::cache>},
    {"--no-cache", true, cli::set_flag<&Options::no_cache>},
    {"--files", false, cli::append_list<&Options::files>},
    {"--out", false, cli::set_text<&Options::out>},
    {"--fetch-record", false, add_fetch_record},
    {kThinDeg, false, set_positive<&Options::thin_deg, kThinDeg>},
    {kThinLayer, false, set_positive<&Options::thin_layer_hpa, kThinLayer>},
    {"--no-thin", true, cli::set_flag<&Options::no_thin>},
    {kMaxZenith, false, set_positive<&Options::max_zenith_deg, kMaxZenith>},
    {"--file", false, cli::set_text<&Options::file>},
    {"--record", false, cli::set_text<&Options::record>},
}};

}  // namespace

Result<Options> Options::parse(std::span<const std::string> args) {
  return cli::parse_options<Options>(args, kOptions, kUsage);
}

}  // namespace sl_amv
