/*
 * Reads a fetch record back from JSON and reduces it to the fetch times of its data files.
 * Constexpr tables map JSON keys to struct members, and the whole record's table refers to the
 * shapes of the file entry and the station list. read_fetch_record hands the top shape to the
 * shared record reader, then folds the file entries into one FetchTimes.
 */
#include "sl_obs/igra2/fetch_intake.hpp"

#include <array>

#include "sl_obs/igra2/fetch_record.hpp"

namespace sl_obs::igra2 {

namespace {

using record::Field;
using record::Reader;
using record::ReadStatus;
using record::Shape;

/// The whole record as read back; "schema" and "status" are kept as texts.
struct ReadBack {
  std::string schema;
  std::string status;
  std::string archive;
  std::string out_dir;
  std::vector<FetchedFile> files;
  std::uint64_t total_bytes = 0;
  double wall_s = 0;
  std::optional<StationListFile> station_list;
};

// Each entry pairs a JSON key, which must match the one file_json writes, with a flag and a
// captureless lambda that fills the member. The flag is false just for last_modified, the member
// read through the optional reader. A new entry needs the array's count raised, since surplus
// initializers do not compile.
constexpr std::array<Field<FetchedFile>, 9> kFileFields = {{
    {"station_id", true,
     [](Reader& r, FetchedFile& v) { return record::read_text(r, v.station_id); }},
    {"file", true, [](Reader& r, FetchedFile& v) { return record::read_text(r, v.file); }},
    {"url", true, [](Reader& r, FetchedFile& v) { return record::read_text(r, v.url); }},
    {"path", true, [](Reader& r, FetchedFile& v) { return record::read_text(r, v.path); }},
    {"bytes", true, [](Reader& r, FetchedFile& v) { return record::read_u64(r, v.bytes); }},
    {"sha256", true, [](Reader& r, FetchedFile& v) { return record::read_text(r, v.sha256); }},
    {"last_modified", false,
     [](Reader& r, FetchedFile& v) { return record::read_optional_text(r, v.last_modified); }},
    {"fetched_at", true,
     [](Reader& r, FetchedFile& v) { return record::read_text(r, v.fetched_at); }},
    {"wall_s", true, [](Reader& r, FetchedFile& v) { return record::read_f64(r, v.wall_s); }},
}};
// Must stand before kRecordFields, whose "files" lambda names this shape.
constexpr Shape<FetchedFile> kFileShape{"FetchedFile", kFileFields};

using List = StationListFile;
constexpr std::array<Field<List>, 8> kListFields = {{
    {"url", true, [](Reader& r, List& v) { return record::read_text(r, v.url); }},
    {"path", true, [](Reader& r, List& v) { return record::read_text(r, v.path); }},
    {"bytes", true, [](Reader& r, List& v) { return record::read_u64(r, v.bytes); }},
    {"sha256", true, [](Reader& r, List& v) { return record::read_text(r, v.sha256); }},
    {"last_modified", false,
     [](Reader& r, List& v) { return record::read_optional_text(r, v.last_modified); }},
    {"fetched_at", true, [](Reader& r, List& v) { return record::read_text(r, v.fetched_at); }},
    {"stations", true, [](Reader& r, List& v) { return record::read_u64(r, v.stations); }},
    {"stations_without_elevation", true,
     [](Reader& r, List& v) { return record::read_u64(r, v.stations_without_elevation); }},
}};
constexpr Shape<List> kListShape{"StationListFile", kListFields};

constexpr std::array<Field<ReadBack>, 8> kRecordFields = {{
    {"schema", true, [](Reader& r, ReadBack& v) { return record::read_text(r, v.schema); }},
    {"status", true, [](Reader& r, ReadBack& v) { return record::read_text(r, v.status); }},
    {"archive", true, [](Reader& r, ReadBack& v) { return record::read_text(r, v.archive); }},
    {"out_dir", true, [](Reader& r, ReadBack& v) { return record::read_text(r, v.out_dir); }},
    {"files", true,
     [](Reader& r, ReadBack& v) { return record::read_list(r, v.files, kFileShape); }},
    {"total_bytes", true,
     [](Reader& r, ReadBack& v) { return record::read_u64(r, v.total_bytes); }},
    {"wall_s", true, [](Reader& r, ReadBack& v) { return record::read_f64(r, v.wall_s); }},
    {"station_list", false,
     [](Reader& r, ReadBack& v) {
       // fetch_record_json writes null for a record without a station list, hence the optional
       // reader here.
       return record::read_optional_struct(r, v.station_list, kListShape);
     }},
}};
constexpr Shape<ReadBack> kRecordShape{"FetchRecord", kRecordFields};

}  // namespace

// A failed read returns the reader's error unchanged, so no partly filled FetchTimes comes out.
fetch_intake::Result<fetch_intake::FetchTimes> read_fetch_record(
    const std::filesystem::path& path) {
  auto read =
      fetch_intake::read_fetch_record_file(path, kRecordShape, &ReadBack::schema, kFetchSchema);
  if (!read) return std::unexpected(read.error());
  fetch_intake::FetchTimes times;
  // Just the data files count: the station list's own last_modified and fetched_at are parsed but
  // not added.
  for (const FetchedFile& f : read->files) {
    fetch_intake::add_entry(times, f.file, f.last_modified, f.fetched_at);
  }
  return times;
}

}  // namespace sl_obs::igra2
