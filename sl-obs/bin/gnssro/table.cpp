// table: occultation profiles into the common table, with a record beside it.

#include "table.hpp"

#include <system_error>

#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/seam.hpp"
#include "sl_obs/table_command.hpp"

namespace sl_gnssro {

namespace fs = std::filesystem;
namespace s3 = sl_nexrad::s3;
namespace tc = sl_obs::table_command;
using sl_obs::record::Json;

namespace {

constexpr std::string_view kTwoRoutes =
    "--files and --tarballs in one table: the two routes are two streams (gnss-ro, "
    "the              retrospective AWS archive; cdaac-ro, the delayed-replay CDAAC tarballs) "
    "and a row's              source names its route, so write them as two tables";

// The checks that come before anything is read, in their order.
Result<Levels> check_options(const Options& o) {
  if (o.files.empty() && o.tarballs.empty()) {
    return s3::fail(
        "--files (AWS occultation files) or --tarballs (CDAAC daily tarballs) is required");
  }
  if (auto out = tc::check_out(o.out); !out) return std::unexpected(out.error());
  // The record names a single source for the whole table, chosen by whether tarballs were given,
  // so a mixed run could not be described by it.
  if (!o.files.empty() && !o.tarballs.empty()) return s3::fail(std::string(kTwoRoutes));
  Levels levels{o.level_step_m.value_or(200), o.min_altitude_m.value_or(0),
                o.max_altitude_m.value_or(30000)};
  // The comparison uses the filled-in values, so --min-altitude-m 40000 alone fails against the
  // default top of 30000. Equal bounds fail too.
  if (!(levels.min_altitude_m < levels.max_altitude_m)) {
    return s3::fail("--max-altitude-m must exceed --min-altitude-m");
  }
  // A step of 0.01 m over the default range would make about 3 million heights. A step can also
  // vanish in rounding: 1e17 + 1 is still 1e17 in a double, and a walk by it would never end.
  if (!walk_is_bounded(levels)) {
    namespace text = sl_nexrad::text;
    return s3::fail("--level-step-m " + text::shortest(levels.step_m) + " from --min-altitude-m " +
                    text::shortest(levels.min_altitude_m) + " to --max-altitude-m " +
                    text::shortest(levels.max_altitude_m) +
                    " makes more than 1000000 target heights or a step that does not advance");
  }
  return levels;
}

Json source_file_json(const SourceFile& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["bytes"] = f.bytes;
  j["sha256"] = f.sha256;
  j["station_id"] = f.station_id;
  j["time"] = f.time;
  j["levels_in_file"] = f.levels_in_file;
  j["rows"] = f.rows;
  return j;
}

// One object-store file as its child answered it: its rows and its entry.
Result<SourceFile> convert_file(const std::string& input, const ProvenanceTimes& times,
                                Counters& counters, sl_obs::table::RowSink& sink,
                                const Levels& levels, ProfileWorker& worker) {
  const fs::path path(input);
  // The call names no file: the answer belongs to the oldest request still open. The caller must
  // therefore come here in the order it queued the files, or rows would carry another input's name
  // and times.
  Result<FileProfile> read = worker.file_answer();
  if (!read) return std::unexpected(read.error());
  SourceFile entry;
  entry.bytes = read->bytes;
  // The digest is moved out of the answer, so from here on it is read from entry; the rows'
  // revision below is derived from it.
  entry.sha256 = std::move(read->sha256);
  const Profile& profile = read->profile;
  ++counters.files_read;
  // A file on this route holds one profile, so both counters rise together.
  ++counters.profiles_read;
  entry.rows =
      rows_for(profile, kSourceFiles, provenance_of(entry.sha256, file_name_of(path), times),
               counters, sink, levels);
  ++counters.profiles_by_station_prefix[station_prefix(profile.station)];
  entry.path = sl_obs::absolute_uri(path);
  entry.station_id = profile.station;
  entry.time = sl_obs::seam::seam_time(profile.time);
  entry.levels_in_file = profile.levels;
  return entry;
}

}  // namespace

// The revision comes from the input's digest, so changed bytes under the same name are told apart,
// while the times are looked up by file name alone.
sl_obs::table::RowProvenance provenance_of(const std::string& sha256, const std::string& name,
                                           const ProvenanceTimes& times) {
  sl_obs::table::RowProvenance p =
      sl_obs::fetch_intake::provenance_for(times, name, sl_obs::table::revision_of(sha256));
  p.measurement = kMeasurement;
  return p;
}

// Runs in a fixed order: option checks, the guard and hold on the output, the fetch record, the
// conversion, then the write. A failure at any stage returns before write_table is reached.
Result<std::string> cmd_table(const Options& options, const WorkerSettings& worker_settings) {
  auto levels = check_options(options);
  if (!levels) return std::unexpected(levels.error());
  const bool tarballs = !options.tarballs.empty();
  // Stays open at both ends on the --files route, where --start and --end are not read; the record
  // then shows null for both.
  Window window;
  if (tarballs) {
    auto w = tc::check_open_window(options.start, options.end, tc::BoundOrder::checked,
                                   Options::window_bound);
    if (!w) return std::unexpected(w.error());
    window = *w;
  }
  const fs::path out(*options.out);
  // Gathers the paths the run may read, including each tarball's .sha256 sidecar and the fetch
  // record, so that --out is checked against them all before the output is touched.
  std::vector<fs::path> inputs;
  for (const std::string& f : options.files) inputs.emplace_back(f);
  for (const std::string& t : options.tarballs) {
    inputs.emplace_back(t);
    inputs.push_back(sibling(t, ".sha256"));
  }
  if (options.fetch_record) inputs.emplace_back(*options.fetch_record);
  if (auto guarded = tc::guard_out(out, inputs); !guarded) return std::unexpected(guarded.error());
  // Taken before the conversion starts and kept in scope to the end, because write_table works
  // through it.
  auto hold = tc::OutputHold::take(out, kTableSchema);
  if (!hold) return std::unexpected(hold.error());

  // Without --fetch-record this stays empty and the rows get their provenance from an empty set of
  // times.
  ProvenanceTimes times;
  if (options.fetch_record) {
    auto read = provenance_times(*options.fetch_record);
    if (!read) return std::unexpected(read.error());
    times = std::move(*read);
  }

  Counters counters;
  sl_obs::table::TableWriter writer(out);
  // The sink is built over the writer and the per-variable counts, so both are declared before it
  // and outlive it.
  sl_obs::table::WriterSink sink(writer, counters.rows_by_variable);
  Json files = Json::array();
  Json tarball_entries = Json::array();
  ProfileWorker worker(worker_settings);
  // check_options has refused a mix of routes, so at most one of the two loops has anything to do.
  for (const std::string& input : options.tarballs) {
    auto entry = convert_tarball(input, window, times, counters, sink, *levels, worker);
    if (!entry) return std::unexpected(entry.error());
    tarball_entries.push_back(source_tarball_json(*entry));
  }
  // The files go to the child a request of several at a time, and the
  // answers are taken in input order: one file becomes rows while the
  // child reads the next.
  std::size_t queued = 0;
  for (const std::string& input : options.files) {
    // queued counts the files handed over so far and runs ahead of the outer loop. With room for
    // four, say, the first pass queues files 0 to 3 and takes answer 0; the next pass tops up with
    // file 4 and takes answer 1.
    for (; queued < options.files.size() && worker.queued() < kMaxQueuedJobs; ++queued) {
      worker.queue_file(options.files[queued]);
    }
    auto entry = convert_file(input, times, counters, sink, *levels, worker);
    if (!entry) return std::unexpected(entry.error());
    files.push_back(source_file_json(*entry));
  }
  // Checked before the write, so a child that ends badly after its last answer still stops the
  // table.
  if (Result<void> ended = worker.finish(); !ended) return std::unexpected(ended.error());

  // The record is made inside the callback because it describes the written table. The callback
  // moves the entry arrays out, so it can be called only once.
  return tc::write_table(*hold, writer, [&](const sl_obs::table::WrittenTable& written) {
    Json record =
        tc::record_head(kTableSchema, tarballs ? kSourceTarballs : kSourceFiles, out, written);
    // These are the values in effect, defaults included, so the record shows the spacing even when
    // no option was given.
    record["level_step_m"] = levels->step_m;
    record["min_altitude_m"] = levels->min_altitude_m;
    record["max_altitude_m"] = levels->max_altitude_m;
    record["window_start"] = window.start ? Json(sl_obs::seam::seam_time(*window.start)) : Json();
    record["window_end"] = window.end ? Json(sl_obs::seam::seam_time(*window.end)) : Json();
    record["anchor"] = kAnchor;
    record["error_rule"] = kErrorRule;
    record["counters"] = counters_json(counters);
    // Both keys are written on either route; the one not used holds an empty array.
    record["files"] = std::move(files);
    record["tarballs"] = std::move(tarball_entries);
    return sl_obs::record::record_text(record);
  });
}

}  // namespace sl_gnssro
