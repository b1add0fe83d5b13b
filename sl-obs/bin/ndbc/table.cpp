#include <algorithm>
#include <system_error>

#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/ndbc/hourly.hpp"
#include "sl_obs/ndbc/platform_file.hpp"
#include "sl_obs/ndbc/station_table.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/seam.hpp"
#include "sl_store/error.hpp"
#include "table_record.hpp"

namespace sl_ndbc {

namespace fs = std::filesystem;
namespace s3 = sl_nexrad::s3;
namespace text = sl_nexrad::text;
namespace ndbc = sl_obs::ndbc;
using sl_store::error::os_error_text;

namespace {

constexpr std::int64_t kDefaultMatchMinutes = 10;

// The checked options of one run.
struct TableJob {
  fs::path dir;
  fs::path out;
  s3::Instant start;
  s3::Instant end;
  std::int64_t match_minutes = kDefaultMatchMinutes;
};

Result<TableJob> job_of(const Options& o) {
  if (!o.dir) return s3::fail("--dir DIR is required (the directory `fetch` wrote)");
  if (!o.out) return s3::fail("--out FILE.csv is required");
  std::error_code ec;
  if (fs::is_directory(*o.out, ec)) {
    return s3::fail("--out " + *o.out + " is a directory; give the CSV path");
  }
  if (!o.start) return s3::fail("--start is required");
  auto start = s3::parse_time(*o.start);
  if (!start) return std::unexpected(start.error());
  if (!o.end) return s3::fail("--end is required");
  auto end = s3::parse_time(*o.end);
  if (!end) return std::unexpected(end.error());
  if (*end < *start) {
    return s3::fail("--end " + sl_obs::seam::seam_time(*end) + " precedes --start " +
                    sl_obs::seam::seam_time(*start));
  }
  return TableJob{*o.dir, *o.out, *start, *end, o.match_minutes.value_or(kDefaultMatchMinutes)};
}

Result<ndbc::PlatformTable> read_station_table(const fs::path& dir) {
  const fs::path path = dir / "station_table.txt";
  auto bytes = sl_obs::read_file(path);
  std::string why;
  if (!bytes) {
    why = os_error_text(bytes.error());
  } else if (auto bad = text::utf8_error(*bytes)) {
    why = bad->message();
  } else {
    return ndbc::parse_station_table(*bytes);
  }
  return s3::fail("cannot read " + text::path_text(path) + ": " + why +
                  "; `sl_ndbc fetch` writes it");
}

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
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_platform_file(*it)) paths.push_back(it->path());
  }
  if (ec) return s3::fail("cannot list " + text::path_text(dir) + ": " + os_error_text(ec.value()));
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  if (paths.empty()) return s3::fail(text::path_text(dir) + " holds no platform file");
  return paths;
}

std::optional<s3::Instant> entry_of(const TimesByName& times, std::string_view name) {
  auto it = times.find(name);
  if (it == times.end()) return std::nullopt;
  return it->second;
}

// Everything one run accumulates across its files.
struct TableRun {
  const TableJob& job;
  const ndbc::PlatformTable& platforms;
  const FetchTimes& times;
  ndbc::Counters counters;
  sl_obs::table::TableWriter writer;
  std::vector<SourceFile> files;
};

Result<void> convert_file(TableRun& run, const fs::path& path) {
  auto bytes = sl_obs::read_file(path);
  if (!bytes) {
    return s3::fail("cannot read " + text::path_text(path) + ": " + os_error_text(bytes.error()));
  }
  std::string name = path.filename().string();
  if (!text::is_utf8(name)) name.clear();
  ++run.counters.files_read;
  auto platform = run.platforms.find(ndbc::platform_id_of(name));
  if (platform == run.platforms.end()) {
    ++run.counters.platforms_not_in_table;
    return {};
  }
  const std::string sha = s3::hex_sha256(*bytes);
  const std::optional<s3::Instant> published = entry_of(run.times.published_times, name);
  const sl_obs::table::RowProvenance provenance{sl_obs::table::revision_of(sha), {}, std::nullopt,
                                                published,
                                                entry_of(run.times.received_times, name)};
  const ndbc::PlatformFile parsed = ndbc::parse_platform_file(text::lossy_utf8(*bytes), run.counters);
  const ndbc::HourMap hours =
      ndbc::select_hourly_reports(parsed.reports, run.job.start, run.job.end,
                                  std::chrono::minutes(run.job.match_minutes), run.counters);
  if (hours.empty()) return {};
  ++run.counters.platforms_with_files;
  ++(platform->second.fixed ? run.counters.platforms_fixed : run.counters.platforms_buoy);
  for (const auto& [hour, match] : hours) {
    ndbc::convert_report(match.report, platform->second, provenance, run.writer, run.counters);
  }
  SourceFile source{sl_obs::absolute_uri(path), bytes->size(), sha, platform->first, hours.size(),
                    std::nullopt};
  if (published && parsed.latest) {
    source.behind_latest_report_s =
        std::chrono::duration_cast<std::chrono::seconds>(*published - *parsed.latest).count();
  }
  run.files.push_back(std::move(source));
  return {};
}

}  // namespace

Result<std::string> cmd_table(const Options& options) {
  auto job = job_of(options);
  if (!job) return std::unexpected(job.error());
  auto platforms = read_station_table(job->dir);
  if (!platforms) return std::unexpected(platforms.error());
  FetchTimes times;
  if (options.fetch_record) {
    auto read = read_fetch_record(*options.fetch_record);
    if (!read) return std::unexpected(read.error());
    times = std::move(*read);
  }
  auto paths = list_platform_files(job->dir / "realtime2");
  if (!paths) return std::unexpected(paths.error());
  const fs::path record_path = fs::path(job->out).replace_extension("json");

  TableRun run{*job, *platforms, times, {}, {}, {}};
  run.counters.platforms_in_table = platforms->size();
  for (const fs::path& path : *paths) {
    if (auto done = convert_file(run, path); !done) return std::unexpected(done.error());
  }
  auto written = run.writer.write(job->out);
  if (!written) return std::unexpected(written.error());
  const TableSummary summary{sl_obs::absolute_uri(job->out), *written, job->start, job->end,
                             job->match_minutes};
  std::string record = sl_obs::record::record_text(table_record_json(summary, run.counters, run.files));
  if (auto saved = sl_obs::write_file(record_path, record); !saved) {
    return s3::fail("cannot write the table record: " + os_error_text(saved.error()));
  }
  return record;
}

}  // namespace sl_ndbc
