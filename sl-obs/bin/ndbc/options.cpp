/*
 * Turns the arguments after the subcommand into an Options record and builds the usage text.
 * Options::parse gives the arguments and kOptions to the shared parser; each row pairs an option
 * with the setter for its value. The setters written here check first and assign last, so a
 * refused value leaves the field as it was. One table serves every subcommand, and nothing here
 * ties an option to the subcommand that uses it.
 */
#include "options.hpp"

#include <array>
#include <chrono>

#include "sl_nexrad/text.hpp"

namespace sl_ndbc {

namespace cli = sl_obs::cli;
namespace text = sl_nexrad::text;
using cli::Status;

namespace {

// Stops in the middle of the --archive line: usage_text puts the default base there, and the tail
// opens with the line feed that ends it.
constexpr std::string_view kUsageHead = R"(usage: sl_ndbc <fetch|table|verify> [OPTIONS]
       sl_ndbc --version | --help | --abi

  fetch   download the station table and the realtime2 platform files
  table   decode platform files in a window into a `nimbo-obs.table.v2` CSV
  verify  re-hash a table against the record written beside it

fetch options
  --archive URL          default )";

constexpr std::string_view kUsageTail = R"(
  --out DIR              where station_table.txt and realtime2/ land
  --stations LIST        comma-separated platform ids (default: every file the
                         realtime2 index names)
  --limit N              fetch at most N platform files
  --request-pause-ms N   pause between files (default 100)

table options
  --dir DIR              the directory `fetch` wrote
  --start TIME --end TIME
                         the window of report times kept (inclusive)
  --match-minutes N      a report is that hour's when within N minutes of the
                         top of the hour (default 10)
  --out FILE.csv         the table; a .json record is written beside it
  --fetch-record FILE    the `fetch` record, for per-file latency

verify options
  --file FILE.csv --record FILE.json
)";

// Zero passes, and fetch then runs without pausing.
Status set_pause(Options& o, std::string_view v) {
  auto n = cli::count(v, "--request-pause-ms expects milliseconds, got ");
  if (!n) return std::unexpected(n.error());
  // The pause is a count of milliseconds on the clock: a longer one would wrap.
  constexpr auto kMost = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  if (*n > kMost) {
    return sl_nexrad::s3::fail("--request-pause-ms must lie in [0, " + std::to_string(kMost) + "]");
  }
  o.request_pause_ms = *n;
  return {};
}

Status set_match_minutes(Options& o, std::string_view v) {
  auto n = text::parse_i64(v);
  if (!n) return sl_nexrad::s3::fail("--match-minutes expects a count, got " + text::quoted(v));
  // Tops of the hour lie 60 minutes apart, so a wider reach would overlap: at 40, a report at
  // 12:35 would be near enough to both 12:00 and 13:00.
  if (*n < 1 || *n > 30) return sl_nexrad::s3::fail("--match-minutes must lie in [1, 30]");
  o.match_minutes = *n;
  return {};
}

// A repeated --stations replaces the earlier list.
Status set_stations(Options& o, std::string_view v) {
  std::vector<std::string> ids = cli::split_list(v);
  // Upper-casing comes before the check and the store, because the ids later become file names in
  // URLs: "41001,abcd1" is kept as 41001 and ABCD1.
  for (std::string& id : ids) id = cli::ascii_upper(id);
  bool usable = !ids.empty();
  // One bad id refuses the whole list, as does an empty one: "41001,a-b" stores nothing.
  for (const std::string& id : ids) usable = usable && cli::ascii_alnum(id);
  if (!usable) return sl_nexrad::s3::fail("--stations expects alphanumeric platform ids");
  o.stations = std::move(ids);
  return {};
}

// The size must be changed along with the rows: too many rows do not compile, but too few would
// leave blank entries at the end.
constexpr std::array<cli::OptionSpec<Options>, 12> kOptions{{
    {"--archive", false, cli::set_text<&Options::archive>},
    {"--out", false, cli::set_text<&Options::out>},
    {"--stations", false, set_stations},
    {"--limit", false, cli::set_count<&Options::limit, "--limit expects a count, got ">},
    {"--request-pause-ms", false, set_pause},
    {"--dir", false, cli::set_text<&Options::dir>},
    {"--start", false, cli::set_text<&Options::start>},
    {"--end", false, cli::set_text<&Options::end>},
    {"--match-minutes", false, set_match_minutes},
    {"--fetch-record", false, cli::set_text<&Options::fetch_record>},
    {"--file", false, cli::set_text<&Options::file>},
    {"--record", false, cli::set_text<&Options::record>},
}};

}  // namespace

Result<Options> Options::parse(std::span<const std::string> args, std::string_view usage) {
  return cli::parse_options<Options>(args, kOptions, usage);
}

std::string usage_text(std::string_view archive_base) {
  std::string usage(kUsageHead);
  usage += archive_base;
  usage += kUsageTail;
  return usage;
}

}  // namespace sl_ndbc
