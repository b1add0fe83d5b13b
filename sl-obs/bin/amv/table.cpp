/*
 * Turns DMW granules into one wind table. The options become a checked TableJob, the fetch records
 * become two maps keyed by file name, and the granules are then read in order through a
 * GranuleReader. Screened vectors either go to the thinner, whose survivors become rows after the
 * last granule, or become rows at once. TableRun carries the shared state, and its running order
 * number ties a survivor back to its granule. The output path must be guarded and held before the
 * fetch records and granules are read, and the table and its JSON record are finished only when
 * every earlier step has succeeded.
 */
#include <algorithm>
#include <map>
#include <span>
#include <variant>

#include "commands.hpp"
#include "granule_reader.hpp"
#include "sl_obs/fetch_intake.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/seam.hpp"
#include "sl_obs/table_command.hpp"
#include "sl_sat/dmw.hpp"
#include "winds.hpp"

namespace sl_amv {

namespace fs = std::filesystem;
namespace s3 = sl_nexrad::s3;
namespace table_command = sl_obs::table_command;
using sl_obs::record::Json;
using sl_obs::seam::seam_time;

namespace {

// Options leaves a setting absent when it was not given; job_of falls back to these values, and
// the record reports the ones the run used.
constexpr double kDefaultBoxDeg = 0.5;
constexpr double kDefaultLayerHpa = 50;
constexpr double kDefaultMaxZenithDeg = 68;
// Text for the record only. Nothing here computes from it, so a change to the thinning rule has to
// be made here as well.
constexpr std::string_view kThinRule =
    "one vector per satellite, hour, lat/lon box and pressure layer; smallest local zenith angle "
    "wins, ties by file order; bands pooled";
constexpr std::string_view kTableLatencyBasis =
    "bucket LastModified minus the scan end in the filename (from --fetch-record)";

// The checked options of one run.
struct TableJob {
  std::vector<fs::path> files;
  fs::path out;
  std::vector<fs::path> fetch_records;
  double box_deg = kDefaultBoxDeg;
  double layer_hpa = kDefaultLayerHpa;
  double max_zenith_deg = kDefaultMaxZenithDeg;
  bool thinning = true;
};

// Checks what parsing leaves open: at least one granule, and an output path that check_out
// accepts, which also decides on an absent one. With thin_deg 1 and nothing else set, the job has
// box_deg 1, layer_hpa 50, max_zenith_deg 68 and thinning on.
Result<TableJob> job_of(const Options& o) {
  if (o.files.empty()) return s3::fail("--files is required (one or more DMW granules)");
  std::optional<fs::path> given;
  if (o.out) given = fs::path(*o.out);
  auto out = table_command::check_out(given);
  if (!out) return std::unexpected(out.error());
  // Filled by position, so the order must follow the members of TableJob; the three doubles in a
  // row could be swapped without a compile error.
  TableJob job{{o.files.begin(), o.files.end()},
               *out,
               {o.fetch_records.begin(), o.fetch_records.end()},
               o.thin_deg.value_or(kDefaultBoxDeg),
               o.thin_layer_hpa.value_or(kDefaultLayerHpa),
               o.max_zenith_deg.value_or(kDefaultMaxZenithDeg),
               !o.no_thin};
  return job;
}

// The file name a fetch entry or an input is matched by: the last
// component as UTF-8 text, empty when there is none.
// What the fetch records say of each file name; later entries win.
struct FetchMaps {
  std::map<std::string, std::int64_t> latency;
  std::map<std::string, s3::Instant> received;
};

// The first record that cannot be read ends the run. The two maps are filled independently: if one
// file has latency 60 in the first record and none in the second, the latency stays 60 while the
// received time is the second's.
Result<FetchMaps> read_fetch_maps(const std::vector<fs::path>& paths) {
  FetchMaps maps;
  for (const fs::path& path : paths) {
    auto record = read_fetch_record(path);
    if (!record) return std::unexpected(record.error());
    for (const FetchedGranule& f : record->files) {
      // The key is a bucket path and the inputs are local paths, so only the last component can
      // match between them.
      std::optional<std::string_view> name = sl_sat::goes::last_path_component(f.granule.key);
      if (!name) continue;
      const std::string key(*name);
      if (f.granule.behind_scan_end_s) maps.latency[key] = *f.granule.behind_scan_end_s;
      // A time that record_time cannot read leaves the entry out of `received` instead of failing
      // the run.
      if (auto at = sl_obs::fetch_intake::record_time(f.fetched_at)) maps.received[key] = *at;
    }
  }
  return maps;
}

// One entry of the record's "files".
struct SourceFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string satellite;
  std::uint8_t band = 0;
  std::string scan_start;
  std::string scan_end;
  std::uint64_t vectors_in_file = 0;
  std::uint64_t vectors_good = 0;
  // Absent when no fetch record gives a latency for this file name; json() then writes null.
  std::optional<std::int64_t> behind_scan_end_s;

  Json json() const {
    Json j = Json::object();
    j["path"] = path;
    j["bytes"] = bytes;
    j["sha256"] = sha256;
    j["satellite"] = satellite;
    j["band"] = band;
    j["scan_start"] = scan_start;
    j["scan_end"] = scan_end;
    j["vectors_in_file"] = vectors_in_file;
    j["vectors_good"] = vectors_good;
    j["behind_scan_end_s"] = sl_obs::record::or_null(behind_scan_end_s);
    return j;
  }
};

// Everything one run accumulates across its granules. Each granule's
// candidates are thinned, or turned into rows, while it is read; what they
// share is kept once per granule in `sources`, found again by order.
struct TableRun {
  // The first three members are references, so the job, the maps and the writer must outlive the
  // run; cmd_table declares them before it.
  const TableJob& job;
  const FetchMaps& maps;
  sl_obs::table::TableWriter& writer;
  Counters counters;
  std::optional<Thinner> thinner;
  std::map<std::string, std::uint32_t> satellites;  ///< the thinner's numbers
  std::vector<GranuleSource> sources;
  // Runs parallel to `sources` and never decreases. A granule without candidates has the same
  // first order as the granule after it.
  std::vector<std::uint64_t> first_orders;  ///< of each source's candidates
  std::uint64_t order = 0;
  std::vector<SourceFile> files;
  WindRows rows;
  // Built from `writer` and `counters`, which must stay declared above it because members are
  // initialised in declaration order.
  sl_obs::table::WriterSink sink{writer, counters.rows_by_variable};

  // The granule source a candidate of this order came from.
  const GranuleSource& source_of(std::uint64_t candidate_order) const {
    // Finds the first source that starts after the order and steps one back. With first orders 0,
    // 5, 5 and 9, order 5 gives index 2, passing over the second granule, which had no candidates.
    // At least one source must be registered.
    auto after = std::upper_bound(first_orders.begin(), first_orders.end(), candidate_order);
    return sources[static_cast<std::size_t>(after - first_orders.begin()) - 1];
  }
};

// Screens the kept vectors of the run's current granule (numbered for the
// thinner `satellite`) and thins them or writes their rows.
void take_vectors(TableRun& run, std::uint32_t satellite,
                  std::span<const sl_sat::dmw::DmwVector> kept) {
  // begin_granule must have run for this granule. The reference holds through the loop because
  // `sources` does not grow here.
  const GranuleSource& source = run.sources.back();
  for (const sl_sat::dmw::DmwVector& v : kept) {
    // run.order is advanced through this call; no other code here changes it, and cmd_table takes
    // its final value as the number of candidates.
    auto c = screen_vector(v, run.job.max_zenith_deg, run.order, run.counters);
    if (!c) continue;
    if (run.thinner) {
      run.thinner->offer(satellite, *c);
    } else {
      run.rows.push(*c, source, run.sink, run.counters);
    }
  }
}

// Registers the granule's source with the run; the thinner's number of its
// satellite.
std::uint32_t begin_granule(TableRun& run, const fs::path& path, const GranuleOpening& opening) {
  const sl_sat::dmw::DmwName& granule = opening.name;
  const std::string name = sl_obs::fetch_intake::match_name(path.native());
  run.sources.push_back(GranuleSource{std::string(granule.filename.satellite.as_str()),
                                      granule.band, sl_obs::table::revision_of(opening.sha256),
                                      granule.filename.created,
                                      sl_obs::fetch_intake::lookup(run.maps.received, name)});
  // Taken before any vector of the granule is screened, so it is the order its first candidate
  // will get.
  run.first_orders.push_back(run.order);
  // The size before the insertion is the next free number, and try_emplace keeps a number already
  // given: granules of G16, G18 and G16 get 0, 1 and 0, so the thinner sees both G16 files as one
  // satellite.
  const auto number = static_cast<std::uint32_t>(run.satellites.size());
  return run.satellites.try_emplace(run.sources.back().satellite, number).first->second;
}

// Counts the granule that was read and adds its entry to the record's files.
void end_granule(TableRun& run, const fs::path& path, const GranuleOpening& opening,
                 const sl_sat::dmw::DmwCounts& counts) {
  const sl_sat::dmw::DmwName& granule = opening.name;
  const std::string name = sl_obs::fetch_intake::match_name(path.native());
  // Reached only with the granule's final counts, while sources.back() is still this granule's
  // source.
  run.counters.add(counts);
  run.files.push_back(
      SourceFile{sl_obs::absolute_uri(path), opening.size, opening.sha256,
                 run.sources.back().satellite, granule.band, seam_time(granule.filename.scan_start),
                 seam_time(granule.filename.scan_end), counts.vectors_in_file, counts.vectors_good,
                 sl_obs::fetch_intake::lookup(run.maps.latency, name)});
}

// Takes every granule of the run in order, read on a thread of its own
// while the vectors of the ones before become rows.
Result<void> read_granules(TableRun& run, const sl_store::child::Settings& worker) {
  // The reader gets the same list the loop walks, which is what pairs each path with its steps.
  GranuleReader reader(worker, run.job.files);
  for (const fs::path& path : run.job.files) {
    // A granule arrives as one opening, then any number of vector batches, then its counts. Any
    // other kind of step means the loop and the reader no longer agree on the position, and the
    // run ends.
    ReadStep first = reader.next();
    auto* opening = std::get_if<Result<GranuleOpening>>(&first);
    if (opening == nullptr) return s3::fail("the granule reader lost its order");
    if (!*opening) return std::unexpected(opening->error());
    const std::uint32_t satellite = begin_granule(run, path, **opening);
    for (;;) {
      ReadStep step = reader.next();
      if (auto* kept = std::get_if<std::vector<sl_sat::dmw::DmwVector>>(&step)) {
        take_vectors(run, satellite, *kept);
        continue;
      }
      auto* counts = std::get_if<Result<sl_sat::dmw::DmwCounts>>(&step);
      if (counts == nullptr) return s3::fail("the granule reader lost its order");
      if (!*counts) return std::unexpected(counts->error());
      end_granule(run, path, **opening, **counts);
      break;
    }
  }
  return reader.finish();
}

Json table_record_json(const TableRun& run, const sl_obs::table::WrittenTable& written) {
  Json j = table_command::record_head(kTableSchema, "goes-dmw", run.job.out, written);
  Json thinning = Json::object();
  thinning["enabled"] = run.job.thinning;
  // Box and layer are written even with thinning off, so they mean something only when "enabled"
  // is true.
  thinning["box_deg"] = run.job.box_deg;
  thinning["layer_hpa"] = run.job.layer_hpa;
  thinning["rule"] = kThinRule;
  j["thinning"] = std::move(thinning);
  j["max_zenith_deg"] = run.job.max_zenith_deg;
  Json errors = Json::object();
  // Changing these literals changes only what the record says, so they have to be kept in step
  // with the errors given to the rows.
  errors["high_above_400hPa"] = 5.0;
  errors["low_below_700hPa"] = 3.0;
  errors["mid_700_to_400hPa"] = 4.0;
  j["errors_by_layer_m_s"] = std::move(errors);
  j["counters"] = run.counters.json();
  Json files = Json::array();
  for (const SourceFile& f : run.files) files.push_back(f.json());
  j["files"] = std::move(files);
  const auto latency =
      largest_latency(run.files, [](const SourceFile& f) { return f.behind_scan_end_s; });
  j["latency_behind_real_time_s"] = sl_obs::record::or_null(latency);
  j["latency_basis"] = kTableLatencyBasis;
  return j;
}

}  // namespace

Result<std::string> cmd_table(const Options& options, const sl_store::child::Settings& worker) {
  auto job = job_of(options);
  if (!job) return std::unexpected(job.error());
  // The output is checked against the fetch records too, not just the granules, as both are read
  // by this run.
  std::vector<fs::path> inputs = job->files;
  inputs.insert(inputs.end(), job->fetch_records.begin(), job->fetch_records.end());
  if (auto guarded = table_command::guard_out(job->out, inputs); !guarded) {
    return std::unexpected(guarded.error());
  }
  // Taken before the long reading starts and kept until write_table, which needs it to finish the
  // output.
  auto hold = table_command::OutputHold::take(job->out, kTableSchema);
  if (!hold) return std::unexpected(hold.error());
  auto maps = read_fetch_maps(job->fetch_records);
  if (!maps) return std::unexpected(maps.error());

  sl_obs::table::TableWriter writer(job->out);
  // Positional again; `sink` is left out at the end so that its own initialiser builds it from the
  // members before it.
  TableRun run{*job, *maps, writer, {}, std::nullopt, {}, {}, {}, 0, {}, {}};
  if (job->thinning) run.thinner.emplace(job->box_deg, job->layer_hpa);
  if (auto done = read_granules(run, worker); !done) return std::unexpected(done.error());
  // Without a thinner every candidate is kept. With one, 100 candidates and 30 survivors give 30
  // kept and 70 thinned away.
  run.counters.candidates = run.order;
  run.counters.vectors_kept = run.order;
  if (run.thinner) {
    const std::vector<CompactCandidate> survivors = run.thinner->take_survivors();
    run.counters.vectors_kept = survivors.size();
    run.counters.thinned_away = run.order - survivors.size();
    for (const CompactCandidate& c : survivors) {
      // Survivors can come from any granule of the run, so each one's source is looked up by its
      // order.
      run.rows.push(c, run.source_of(c.order), run.sink, run.counters);
    }
  }
  // Has to follow the last push and precede the record, which prints these counters.
  run.rows.finish(run.counters);
  // The record describes the written table, so its text is built in a callback that receives the
  // WrittenTable.
  return table_command::write_table(*hold, writer, [&](const sl_obs::table::WrittenTable& table) {
    return sl_obs::record::record_text(table_record_json(run, table));
  });
}

}  // namespace sl_amv
