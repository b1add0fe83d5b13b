/*
 * Turns a directory of fetched platform files into one table plus its record. Options are checked
 * first, the station table and the optional fetch record are loaded, and the output path is
 * checked against the inputs before a hold on it is taken. Platform files are then converted one
 * at a time in sorted order, all feeding the writer, counters and source list of a single
 * TableRun. The first failure ends the run and is returned to the caller. The table is written
 * after the last file, with a callback that builds the record text from the accumulated counts.
 */
#include <algorithm>
#include <system_error>

#include "commands.hpp"
#include "platform_pass.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/ndbc/fetch_intake.hpp"
#include "sl_obs/ndbc/hourly.hpp"
#include "sl_obs/ndbc/platform_file.hpp"
#include "sl_obs/ndbc/station_table.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/table_command.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"
#include "table_record.hpp"

namespace sl_ndbc {

namespace fs = std::filesystem;
namespace s3 = sl_nexrad::s3;
namespace text = sl_nexrad::text;
namespace ndbc = sl_obs::ndbc;
namespace fetch_intake = sl_obs::fetch_intake;
namespace table_command = sl_obs::table_command;
using sl_store::error::os_error_text;

namespace {

constexpr std::int64_t kDefaultMatchMinutes = 10;

// The checked options of one run.
struct TableJob {
  fs::path dir;
  fs::path out;
  table_command::Window window;
  std::int64_t match_minutes = kDefaultMatchMinutes;
};

// Reading *out in the return relies on check_out_and_window having failed when no output path was
// given.
Result<TableJob> job_of(const Options& o) {
  if (!o.dir) return s3::fail("--dir DIR is required (the directory `fetch` wrote)");
  std::optional<fs::path> out;
  if (o.out) out = fs::path(*o.out);
  auto window = table_command::check_out_and_window(out, o.start, o.end);
  if (!window) return std::unexpected(window.error());
  return TableJob{*o.dir, *out, *window, o.match_minutes.value_or(kDefaultMatchMinutes)};
}

Result<ndbc::PlatformTable> read_station_table(const fs::path& path) {
  auto content = sl_obs::read_utf8(path);
  if (!content) {
    return s3::fail("cannot read " + text::path_text(path) + ": " + content.error() +
                    "; `sl_ndbc fetch` writes it");
  }
  return ndbc::parse_station_table(*content);
}

// An entry whose type cannot be read is passed over rather than failing the listing. The extension
// match is exact, so 41002.spec and 41002.TXT are both left out.
bool is_platform_file(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec) || ec) return false;
  return entry.path().extension() == ".txt";
}

Result<std::vector<fs::path>> list_platform_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return s3::fail("cannot list " + text::path_text(dir) + ": " + os_error_text(ec.value()));
  std::vector<fs::path> paths;
  // A failed increment leaves its error in ec, and the check after the loop turns that into a
  // failure, so a listing cut short is not taken for the full set.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_platform_file(*it)) paths.push_back(it->path());
  }
  if (ec) return s3::fail("cannot list " + text::path_text(dir) + ": " + os_error_text(ec.value()));
  // Directory order is unspecified; sorting by the native path keeps the order of conversion and
  // of the record's file list the same from run to run.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  if (paths.empty()) return s3::fail(text::path_text(dir) + " holds no platform file");
  return paths;
}

// Everything one run accumulates across its files.
struct TableRun {
  // These three are references, so the job, station table and fetch times must outlive the run;
  // cmd_table keeps them as locals declared before it.
  const TableJob& job;
  const ndbc::PlatformTable& platforms;
  const fetch_intake::FetchTimes& times;
  // The writer comes before the counters: GCC 12 at -O1 with the sanitizers
  // otherwise takes the counters' maps for uninitialised on the path where
  // building the writer throws.
  sl_obs::table::TableWriter writer{job.out};
  ndbc::Counters counters{};
  std::vector<SourceFile> files{};
};

Result<void> convert_file(TableRun& run, const fs::path& path) {
  std::string name = path.filename().string();
  // A name that is not valid UTF-8 is dropped here, before it can reach the id lookup or the
  // provenance.
  if (!text::is_utf8(name)) name.clear();
  auto platform = run.platforms.find(ndbc::platform_id_of(name));
  const bool known = platform != run.platforms.end();
  // A file of an unknown platform is only read through; one of a known
  // platform is hashed and parsed as it is read.
  std::optional<HourWindow> window;
  if (known) {
    window = HourWindow{run.job.window.start, run.job.window.end,
                        std::chrono::minutes(run.job.match_minutes)};
  }
  auto pass = pass_platform_file(path, sl_obs::kStationFileCap, window, run.counters);
  if (!pass) return s3::fail("cannot read " + pass.error().message(text::path_text(path)));
  ++run.counters.files_read;
  if (!known) {
    ++run.counters.platforms_not_in_table;
    return {};
  }
  // A known platform's file with no report chosen still counts in files_read, but not in
  // platforms_with_files, and gets no entry in the file list.
  if (pass->hours.empty()) return {};
  const sl_obs::table::RowProvenance provenance =
      fetch_intake::provenance_for(run.times, name, sl_obs::table::revision_of(pass->sha256));
  const std::optional<s3::Instant>& published = provenance.published_time;
  ++run.counters.platforms_with_files;
  // Exactly one of the two is raised for each file counted above, so fixed plus buoy equals
  // platforms_with_files.
  ++(platform->second.fixed ? run.counters.platforms_fixed : run.counters.platforms_buoy);
  ndbc::convert_hours(pass->hours, platform->second, provenance, run.writer, run.counters);
  SourceFile source{sl_obs::absolute_uri(path), pass->bytes, pass->sha256, platform->first,
                    pass->hours.size(),         std::nullopt};
  // The lag needs both times. A file published at 15:27:41 whose latest report is from 14:50:00
  // the same day gives 2261 seconds; without either time the field stays empty.
  if (published && pass->latest) {
    source.behind_latest_report_s = table_command::whole_seconds(*published, *pass->latest);
  }
  run.files.push_back(std::move(source));
  return {};
}

}  // namespace

Result<std::string> cmd_table(const Options& options) {
  auto job = job_of(options);
  if (!job) return std::unexpected(job.error());
  const fs::path station_table = job->dir / "station_table.txt";
  auto platforms = read_station_table(station_table);
  if (!platforms) return std::unexpected(platforms.error());
  fetch_intake::FetchTimes times;
  if (options.fetch_record) {
    auto read = read_fetch_record(*options.fetch_record);
    if (!read) return std::unexpected(read.error());
    times = std::move(*read);
  }
  auto paths = list_platform_files(job->dir / "realtime2");
  if (!paths) return std::unexpected(paths.error());
  // A copy, because the station table and the fetch record join the list for the guard but must
  // not be converted as platform files in the loop below.
  std::vector<fs::path> inputs = *paths;
  inputs.push_back(station_table);
  if (options.fetch_record) inputs.emplace_back(*options.fetch_record);
  if (auto guarded = table_command::guard_out(job->out, inputs); !guarded) {
    return std::unexpected(guarded.error());
  }
  auto hold = table_command::OutputHold::take(job->out, kTableRecordSchema);
  if (!hold) return std::unexpected(hold.error());

  TableRun run{*job, *platforms, times};
  run.counters.platforms_in_table = platforms->size();
  for (const fs::path& path : *paths) {
    if (auto done = convert_file(run, path); !done) return std::unexpected(done.error());
  }
  // The lambda holds run by reference and reads the counters and files when it is called, so the
  // loop above must have finished first.
  return table_command::write_table(
      *hold, run.writer, [&](const sl_obs::table::WrittenTable& table) {
        const TableSummary summary{job->out, table, job->window, job->match_minutes};
        return table_record_text(summary, run.counters, run.files);
      });
}

}  // namespace sl_ndbc
