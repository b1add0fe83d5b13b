/*
 * Turns the words after the subcommand into one Options record and builds the texts that main
 * needs before a subcommand runs. Parsing is driven by a table that pairs each option word with a
 * setter, and a setter either stores the value or returns the error the user sees. What a setter
 * accepts can still be incomplete for the subcommand, which checks for the options it requires.
 * The usage text holds a mark that is replaced by the archive origin, so the help names the
 * archive the program was built for.
 */
#include "options.hpp"

#include <array>

#include "sl_nexrad/text.hpp"

namespace sl_igra2 {

namespace cli = sl_obs::cli;

namespace {

using sl_nexrad::s3::fail;
using Status = cli::Status;

// "{archive origin}" stands for the scheme and host of the built-in archive.
constexpr std::string_view kUsage = R"(usage: sl_igra2 <list|fetch|table|verify> [OPTIONS]
       sl_igra2 --version | --help | --abi

  list    read the archive directory and report the station files it serves
  fetch   download station files, and the station list beside them, with a
          sha256 and Last-Modified per file
  table   decode station files in a window into a `nimbo-obs.table.v2` CSV
  verify  re-hash a table against the record written beside it

archive options (list, fetch)
  --archive URL          default: {archive origin}/data/
                         integrated-global-radiosonde-archive/access
  --collection NAME      y2d (year to date, default) or por (period of record)
  --stations LIST        comma-separated IGRA2 station ids to keep (default all)
  --limit N              fetch at most the first N files
  --request-pause-ms N   pause between files (default 200)
  --out DIR|FILE         fetch: the directory files land in; table: the CSV

table options
  --zips DIR             the directory `fetch` wrote (zip or unzipped txt)
  --start TIME           first nominal hour kept, e.g. 2026-08-31T12:00:00Z
  --end TIME             last nominal hour kept (inclusive)
  --mandatory-only       keep the sixteen mandatory levels only
  --fetch-record FILE    the `fetch` record, so the table record can state
                         how far behind real time each file arrived
  --station-list FILE    the IGRA2 station list (igra2-station-list.txt; `fetch`
                         writes it beside the files and `table` looks there by
                         default): the surface level's anchor when the archive
                         gives that level no geopotential height. Without an
                         anchor a surface level's rows are dropped and counted,
                         never stamped with the ISA height of their pressure

verify options
  --file FILE.csv        the table
  --record FILE.json     the record written beside it
)";

// Has to occur in kUsage: usage_text passes the result of find straight to replace, which throws
// std::out_of_range when the mark is not there.
constexpr std::string_view kOriginMark = "{archive origin}";

// One line of tab-separated fields: three schema ids first, then the value names. The second id
// repeats kTableSchema of table.hpp, so the two have to change together.
constexpr std::string_view kAbi =
    "nimbo-obs.igra2-fetch.v1\tnimbo-obs.igra2-table.v1\tnimbo-obs.table.v2\t"
    "surface_pressure_pa\ttemperature_k\tdewpoint_k\twind_u_m_s\twind_v_m_s\tlevel_times\n";

// Station ids are concatenated into archive URLs, so only letters and digits pass.
Status set_stations(Options& options, std::string_view value) {
  // Collected in a local list, so an error leaves the options as they were. Ids are upper-cased
  // before the check: "usm00070026" is kept as "USM00070026".
  std::vector<std::string> stations;
  for (const std::string& item : cli::split_list(value)) stations.push_back(cli::ascii_upper(item));
  if (stations.empty()) return fail("--stations named no station");
  for (const std::string& station : stations) {
    if (!cli::ascii_alnum(station)) {
      return fail("station " + sl_nexrad::text::quoted(station) +
                  " may carry only letters and digits; it is concatenated into an archive URL");
    }
  }
  options.stations = std::move(stations);
  return {};
}

// The bool is true for an option that stands alone without a value, as --mandatory-only does. A
// new row needs the array size raised with it, or the table does not compile.
constexpr std::array<cli::OptionSpec<Options>, 14> kOptions{{
    {"--archive", false, cli::set_text<&Options::archive>},
    {"--collection", false, cli::set_text<&Options::collection>},
    {"--stations", false, set_stations},
    {"--limit", false,
     cli::set_positive_count<&Options::limit, "--limit expects a count, got ",
                             "--limit must be positive">},
    {"--request-pause-ms", false,
     cli::set_count<&Options::request_pause_ms, "--request-pause-ms expects milliseconds, got ">},
    {"--out", false, cli::set_text<&Options::out>},
    {"--zips", false, cli::set_text<&Options::zips>},
    {"--start", false, cli::set_text<&Options::start>},
    {"--end", false, cli::set_text<&Options::end>},
    {"--mandatory-only", true, cli::set_flag<&Options::mandatory_only>},
    {"--fetch-record", false, cli::set_text<&Options::fetch_record>},
    {"--station-list", false, cli::set_text<&Options::station_list>},
    {"--file", false, cli::set_text<&Options::file>},
    {"--record", false, cli::set_text<&Options::record>},
}};

}  // namespace

// The subcommand word is not passed in, so an option that belongs to another subcommand is
// accepted here and simply stays unread by the one that runs.
Result<Options> Options::parse(std::span<const std::string> args, std::string_view usage) {
  return cli::parse_options<Options>(args, kOptions, usage);
}

std::string usage_text(std::string_view archive_origin) {
  std::string usage(kUsage);
  // Replaces the first mark only; a second one added to kUsage would be printed as it stands.
  usage.replace(usage.find(kOriginMark), kOriginMark.size(), archive_origin);
  return usage;
}

// main passes the usage built here on to Options::parse, so the help and the unknown-option error
// show the same text.
cli::Program program(std::string_view archive_origin) {
  return cli::Program{kProgramName, usage_text(archive_origin), kAbi};
}

}  // namespace sl_igra2
