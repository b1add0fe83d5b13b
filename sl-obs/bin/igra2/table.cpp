/*
 * Turns a directory of station files into one CSV with a JSON record beside it. cmd_table settles
 * the options, the window and the list of inputs first, then guards and takes the output, and only
 * then creates the writer. Each station file is hashed, scanned and converted in name order, and
 * its rows, counts and file entry gather in one Run. The record is built from that Run once the
 * table is written. The first error ends the run before write_table is reached.
 */
#include "table.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/digest_beside.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/igra2/fetch_intake.hpp"
#include "sl_obs/igra2/sounding.hpp"
#include "sl_obs/igra2/station_file.hpp"
#include "sl_obs/igra2/station_list.hpp"
#include "sl_obs/igra2/zip.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/table_command.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"
#include "sl_store/threads.hpp"

namespace sl_igra2 {

namespace {

namespace fs = std::filesystem;
namespace s3 = sl_nexrad::s3;
namespace text = sl_nexrad::text;
namespace igra2 = sl_obs::igra2;
namespace frame = sl_obs::table_command;
using s3::fail;
using sl_obs::record::Json;

// Given as a warning because the run can still convert the levels that carry their own height.
constexpr std::string_view kNoStationList =
    "no station list (igra2-station-list.txt beside the files or --station-list); surface "
    "levels without a geopotential height are dropped and counted";

/// The station list a run reads, or none.
struct StationListRead {
  // Stays empty when no list is used; the record then says null for the station list and
  // elevations holds nothing.
  std::optional<fs::path> path;
  igra2::StationElevations elevations;
};

/// Everything one run reads and counts.
struct Run {
  frame::Window window;
  bool mandatory_only = false;
  // Left as constructed when there is no --fetch-record.
  sl_obs::fetch_intake::FetchTimes times;
  StationListRead station_list;
  igra2::Counters counters;
  std::optional<sl_obs::table::TableWriter> writer;  ///< made for --out once the inputs are known
  std::vector<SourceFile> files;
};

// Returns bare file names, which the callers join to the directory again. A directory that cannot
// be opened is an error, while one without station files gives an empty list that cmd_table
// refuses.
Result<std::vector<fs::path>> station_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return fail("cannot list " + text::path_text(dir) + ": " +
                sl_store::error::os_error_text(ec.value()));
  }
  std::vector<fs::path> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path name = it->path().filename();
    if (zips_filter(dir, name)) names.push_back(std::move(name));
  }
  // A directory is listed in no particular order. Sorting by the bytes of the name fixes the order
  // of the rows and of the record's file list from run to run.
  std::ranges::sort(names,
                    [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return names;
}

// An explicit --station-list wins over the list beside the files. Needs options.zips to be set,
// which cmd_table has checked by then.
Result<StationListRead> read_station_list(const Options& options, const Warn& warn) {
  StationListRead read;
  std::error_code ec;
  if (options.station_list) {
    // Taken without a look at the disk, so a mistyped path ends in the read error below and not in
    // a quiet switch to the list beside the files.
    read.path = *options.station_list;
  } else if (fs::path beside = *options.zips / kStationListName; fs::is_regular_file(beside, ec)) {
    read.path = beside;
  }
  // Having no list is allowed. The callback is tested first because calling an empty std::function
  // throws.
  if (!read.path) {
    if (warn) warn(kNoStationList);
    return read;
  }
  std::expected<std::string, std::string> content = sl_obs::read_utf8(*read.path);
  if (!content) {
    return fail("cannot read the station list " + text::path_text(*read.path) + ": " +
                content.error());
  }
  igra2::StationList list = igra2::parse_station_list(*content);
  // A list that was found but yields no elevation is an error, unlike a missing one: going on
  // would drop surface levels that the user expects the list to anchor.
  if (list.elevations.empty()) {
    return fail(text::path_text(*read.path) +
                " holds no station with an elevation; the layout this reader knows is ID 1-11, "
                "LAT 13-20, LON 22-30, ELEV 32-37");
  }
  read.elevations.insert(list.elevations.begin(), list.elevations.end());
  return read;
}

// Soundings are read into levels in batches of about this many bytes of
// data lines, the next batch beside the conversion of the current one.
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

// The end of the batch of soundings that begins at `from`.
std::size_t batch_end(std::span<const igra2::HeldSounding> soundings, std::size_t from) {
  // Takes whole soundings until the limit is reached, so a batch may exceed it. With sizes 600000,
  // 600000 and 100 the sum passes 1048576 at the second, and the batch ends at index 2. While
  // soundings remain at least one is taken, which keeps convert_soundings moving; at the end the
  // result equals `from`.
  std::size_t bytes = 0;
  while (from < soundings.size() && bytes < kBatchBytes) {
    bytes += soundings[from++].data_lines.size();
  }
  return from;
}

// Reads the levels of a batch of soundings, one list each, on a thread of
// its own when one can be had (else when the batch is waited for).
std::future<void> read_batch(std::span<const igra2::HeldSounding> batch,
                             std::vector<std::vector<igra2::Level>>& levels) {
  // Grows but never shrinks, so entries past the batch size may be left from an earlier batch. It
  // happens before the task starts, because resizing could move the lists the task writes to.
  if (levels.size() < batch.size()) levels.resize(batch.size());
  // The span is copied but the soundings and `levels` are only referred to, so both must outlive
  // the returned future and be left alone until it is waited for.
  return sl_store::threads::beside([batch, &levels] {
    for (std::size_t i = 0; i < batch.size(); ++i)
      igra2::read_levels(batch[i].data_lines, levels[i]);
  });
}

// Converts the file's soundings in their order. Only two batches' levels
// are held at a time: the one converted and the one read beside it.
void convert_soundings(Run& run, std::span<igra2::HeldSounding> soundings,
                       const sl_obs::table::RowProvenance& provenance) {
  // Slot k holds the batch being converted and slot k ^ 1 the one being read.
  std::array<std::vector<std::vector<igra2::Level>>, 2> levels;
  sl_obs::table::WriterSink sink(*run.writer, run.counters.rows_by_variable);
  std::size_t from = 0, to = batch_end(soundings, 0);
  std::future<void> ready = read_batch(soundings.subspan(0, to), levels[0]);
  // With batches A, B and C: A is converted from slot 0 while B is read into slot 1, then B is
  // converted while C is read into slot 0, then C is converted with nothing left to read.
  for (std::size_t k = 0; from < soundings.size(); k ^= 1) {
    // Has to come before the slot is touched and before `ready` is given the next batch. An
    // exception thrown while reading comes out here.
    ready.get();
    const std::size_t next = batch_end(soundings, to);
    // The task reads soundings from `to` onwards while the loop below changes only those before
    // `to`, so the two do not meet. After the last batch `next` equals `to` and no task is
    // started.
    if (to < next) ready = read_batch(soundings.subspan(to, next - to), levels[k ^ 1]);
    for (std::size_t i = from; i < to; ++i) {
      igra2::Sounding& sounding = soundings[i].sounding;
      // Lends the list to the sounding without copying it. The index counts from the start of the
      // batch: with `from` at 40, sounding 42 uses list 2.
      sounding.levels.swap(levels[k][i - from]);
      igra2::convert_sounding(sounding, provenance, run.mandatory_only, run.station_list.elevations,
                              sink, run.counters);
      // Hands the list back to its slot, so that a later batch can reuse the memory and converted
      // soundings do not pile up their levels.
      sounding.levels.swap(levels[k][i - from]);
    }
    from = to;
    to = next;
  }
}

// Reads, parses and converts one station file into the run.
Result<void> read_station_file(Run& run, const fs::path& path) {
  auto bytes = sl_store::files::read_file(path, sl_obs::kStationFileCap);
  if (!bytes) return fail("cannot read " + bytes.error().message(text::path_text(path)));
  // Noted now because the buffer is moved from and emptied further down, before the file entry is
  // made.
  const std::uint64_t size = bytes->size();
  // The file is hashed while its text is taken out and scanned. A plain
  // UTF-8 file becomes its text without a copy: the buffer being hashed
  // stays where it is.
  std::future<std::string> digest = sl_obs::sha256_beside(*bytes);
  Result<std::string> text_of = igra2::station_file_text(std::move(*bytes), text::path_text(path));
  if (!text_of) return std::unexpected(text_of.error());
  ++run.counters.files_read;
  // The soundings stay in the text until their turn comes in nominal-time
  // order: their levels are read out a batch at a time.
  std::vector<igra2::HeldSounding> soundings =
      igra2::scan_station_file(*text_of, run.window.start, run.window.end, run.counters);
  // Waiting for the digest must come before the buffer is released on the next line, since the
  // hashing may still be reading it.
  const std::string sha = digest.get();
  std::string().swap(*bytes);  // a zip's bytes, once hashed; the text holds the rest
  const std::string name = path.filename().string();
  const sl_obs::table::RowProvenance provenance =
      sl_obs::fetch_intake::provenance_for(run.times, name, sl_obs::table::revision_of(sha));
  // The text has to stay alive and in place through this call, because the data lines of the
  // soundings are read out of it batch by batch.
  convert_soundings(run, soundings, provenance);
  SourceFile file{sl_obs::absolute_uri(path), size, sha, soundings.size(), std::nullopt};
  // With no sounding in the window or no published time the value stays absent. A file published
  // at 06:57:18 whose latest sounding is nominally 00:00 the same day is 25038 seconds behind.
  if (!soundings.empty() && provenance.published_time) {
    // Sorted by nominal time: the last sounding is the latest.
    file.behind_latest_sounding_s =
        frame::whole_seconds(*provenance.published_time, soundings.back().sounding.nominal_time);
  }
  run.files.push_back(std::move(file));
  return {};
}

// Pairs each record key with the counter it reports; a counter without a row here or a line of its
// own in counters_json is missing from the record. The size must match the rows: a spare entry
// would hold a null member pointer, which counters_json would follow.
constexpr std::array<std::pair<std::string_view, std::uint64_t igra2::Counters::*>, 25> kCounts = {{
    {"files_read", &igra2::Counters::files_read},
    {"soundings_in_files", &igra2::Counters::soundings_in_files},
    {"soundings_in_window", &igra2::Counters::soundings_in_window},
    {"soundings_without_nominal_hour", &igra2::Counters::soundings_without_nominal_hour},
    {"soundings_without_position", &igra2::Counters::soundings_without_position},
    {"headers_malformed", &igra2::Counters::headers_malformed},
    {"levels_read", &igra2::Counters::levels_read},
    {"levels_malformed", &igra2::Counters::levels_malformed},
    {"levels_without_pressure", &igra2::Counters::levels_without_pressure},
    {"levels_dropped_not_mandatory", &igra2::Counters::levels_dropped_not_mandatory},
    {"levels_repeated_pressure", &igra2::Counters::levels_repeated_pressure},
    {"levels_pressure_out_of_range", &igra2::Counters::levels_pressure_out_of_range},
    {"levels_without_height_isa_used", &igra2::Counters::levels_without_height_isa_used},
    {"surface_levels_anchored_by_gph", &igra2::Counters::surface_levels_anchored_by_gph},
    {"surface_levels_anchored_by_station_list",
     &igra2::Counters::surface_levels_anchored_by_station_list},
    {"surface_levels_dropped_without_anchor",
     &igra2::Counters::surface_levels_dropped_without_anchor},
    {"station_list_stations", &igra2::Counters::station_list_stations},
    {"levels_with_elapsed_time", &igra2::Counters::levels_with_elapsed_time},
    {"levels_at_nominal_time", &igra2::Counters::levels_at_nominal_time},
    {"values_temperature_out_of_range", &igra2::Counters::values_temperature_out_of_range},
    {"values_dewpoint_above_temperature", &igra2::Counters::values_dewpoint_above_temperature},
    {"values_wind_direction_out_of_range", &igra2::Counters::values_wind_direction_out_of_range},
    {"values_wind_speed_out_of_range", &igra2::Counters::values_wind_speed_out_of_range},
    {"values_underivable", &igra2::Counters::values_underivable},
    {"surface_rows", &igra2::Counters::surface_rows},
}};

Json counters_json(const igra2::Counters& c) {
  Json j = Json::object();
  for (const auto& [key, member] : kCounts) j[std::string(key)] = c.*member;
  // The members from here on are not in kCounts and are written one by one; the first two are
  // collections and go through object_of.
  j["rows_by_variable"] = sl_obs::record::object_of(c.rows_by_variable);
  j["soundings_by_nominal"] = sl_obs::record::object_of(c.soundings_by_nominal);
  j["releases_before_nominal"] = c.releases_before_nominal;
  j["release_lead_minutes_max"] = c.release_lead_minutes_max;
  return j;
}

Json files_json(std::span<const SourceFile> files) {
  Json list = Json::array();
  for (const SourceFile& f : files) {
    Json j = Json::object();
    j["path"] = f.path;
    j["bytes"] = f.bytes;
    j["sha256"] = f.sha256;
    j["soundings_in_window"] = f.soundings_in_window;
    // The key is present for every file, with null where the latency could not be told.
    j["behind_latest_sounding_s"] = sl_obs::record::or_null(f.behind_latest_sounding_s);
    list.push_back(std::move(j));
  }
  return list;
}

// Takes the WrittenTable, so it can only be called once the CSV is written; cmd_table does so from
// the callback it gives to write_table.
Json table_record(const Run& run, const fs::path& csv, const sl_obs::table::WrittenTable& written) {
  Json j = frame::record_head(kTableSchema, igra2::kSource, csv, written);
  j["window"] = frame::window_json(run.window);
  j["mandatory_only"] = run.mandatory_only;
  const auto& list = run.station_list.path;
  j["station_list"] = list ? Json(sl_obs::absolute_uri(*list)) : Json(nullptr);
  j["errors"] = Json::object();
  for (const auto& [variable, error] : igra2::kVariableErrors) {
    j["errors"][std::string(variable)] = error;
  }
  j["counters"] = counters_json(run.counters);
  j["files"] = files_json(run.files);
  j["latency_behind_real_time_s"] = sl_obs::record::or_null(latest_latency(run.files));
  j["latency_basis"] = kLatencyBasis;
  return j;
}

// The files the run reads, which --out must not overwrite.
std::vector<fs::path> inputs_of(const Options& options, const Run& run,
                                std::span<const fs::path> names) {
  // Includes the station list that was found beside the files as well as one named by option.
  // Names are joined to the directory in the same way as in cmd_table's reading loop.
  std::vector<fs::path> inputs;
  for (const fs::path& name : names) inputs.push_back(*options.zips / name);
  if (run.station_list.path) inputs.push_back(*run.station_list.path);
  if (options.fetch_record) inputs.push_back(*options.fetch_record);
  return inputs;
}

}  // namespace

bool zips_filter(const fs::path& dir, const fs::path& name) {
  std::error_code ec;
  // The error_code form makes an entry that cannot be examined count as no station file, where the
  // other form would throw.
  if (!fs::is_regular_file(dir / name, ec)) return false;
  const std::string& n = name.native();
  // The station list lies in the same directory and also ends in ".txt", so the suffix test alone
  // would take it for a station file. That test is case-sensitive.
  if (!text::is_utf8(n) || n == kStationListName) return false;
  return n.ends_with(".txt.zip") || n.ends_with(".txt");
}

std::optional<std::int64_t> latest_latency(std::span<const SourceFile> files) {
  std::optional<std::int64_t> latest;
  for (const SourceFile& f : files) {
    // Starting from an absent value and not from zero lets a negative latency stand when it is the
    // only one. From 25038, absent and 7200 the result is 25038.
    if (f.behind_latest_sounding_s && (!latest || *f.behind_latest_sounding_s > *latest)) {
      latest = f.behind_latest_sounding_s;
    }
  }
  return latest;
}

Result<std::string> cmd_table(const Options& options, const Warn& warn) {
  // Comes first because the directory listing and the station list lookup dereference
  // options.zips.
  if (!options.zips) return fail("--zips DIR is required (the directory `fetch` wrote)");
  Result<frame::Window> window =
      frame::check_out_and_window(options.out, options.start, options.end);
  if (!window) return std::unexpected(window.error());
  Run run;
  run.window = *window;
  run.mandatory_only = options.mandatory_only;
  if (options.fetch_record) {
    auto times = igra2::read_fetch_record(*options.fetch_record);
    if (!times) return std::unexpected(times.error());
    run.times = std::move(*times);
  }
  auto names = station_files(*options.zips);
  if (!names) return std::unexpected(names.error());
  auto list = read_station_list(options, warn);
  if (!list) return std::unexpected(list.error());
  run.station_list = std::move(*list);
  // Checked after the station list, so an empty directory without a list gives the warning first
  // and then this error.
  if (names->empty()) {
    return fail(text::path_text(*options.zips) +
                " holds no IGRA2 station file (*.txt.zip or *.txt)");
  }
  const fs::path& csv = *options.out;
  // Must pass before the hold is taken and the writer is made, or an --out that names an input
  // could damage it.
  if (auto guarded = frame::guard_out(csv, inputs_of(options, run, *names)); !guarded) {
    return std::unexpected(guarded.error());
  }
  // Kept until write_table at the end, which needs it to finish the output.
  auto hold = frame::OutputHold::take(*options.out, kTableSchema);
  if (!hold) return std::unexpected(hold.error());
  run.counters.station_list_stations = run.station_list.elevations.size();
  // convert_soundings dereferences the writer, so it has to exist before the first file is read.
  run.writer.emplace(csv);
  for (const fs::path& name : *names) {
    // One unreadable file fails the whole run; it is not skipped, so a finished table covers every
    // name that was listed.
    if (auto read = read_station_file(run, *options.zips / name); !read) {
      return std::unexpected(read.error());
    }
  }
  // The loop is done, so the counters and the file list are complete when the callback turns them
  // into the record text.
  return frame::write_table(*hold, *run.writer, [&](const sl_obs::table::WrittenTable& written) {
    return sl_obs::record::record_text(table_record(run, csv, written));
  });
}

}  // namespace sl_igra2
