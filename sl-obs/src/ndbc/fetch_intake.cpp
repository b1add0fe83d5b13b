/*
 * Reads a stored fetch record back and reduces it to the times of its data files. Two constexpr
 * tables pair each JSON key with the function that stores its value, and the table for one file is
 * nested inside the table for the whole record. read_fetch_record gives the outer table to a
 * shared loader, hands a failure on unchanged, and otherwise passes the name and two times of each
 * entry in "files" to add_entry.
 */
#include "sl_obs/ndbc/fetch_intake.hpp"

#include <array>

#include "sl_obs/ndbc/fetch_record.hpp"

namespace sl_obs::ndbc {

namespace {

using record::Field;
using record::Reader;
using record::Shape;

// The whole record as read back; "schema" and "status" are kept as texts.
struct ReadBack {
  std::string schema;
  std::string status;
  std::string archive;
  std::string out_dir;
  // Decoded with the same shape as the entries of files, yet it adds nothing to the times that
  // read_fetch_record returns.
  FetchedFile station_table;
  std::vector<FetchedFile> files;
  std::vector<std::string> missing;
  std::uint64_t total_bytes = 0;
  double wall_s = 0;
};

using F = FetchedFile;
// The length is written out, so a new field means raising the 8 as well: one initialiser too many
// does not compile.
constexpr std::array<Field<F>, 8> kFileFields = {{
    {"name", true, [](Reader& r, F& v) { return record::read_text(r, v.name); }},
    {"url", true, [](Reader& r, F& v) { return record::read_text(r, v.url); }},
    {"path", true, [](Reader& r, F& v) { return record::read_text(r, v.path); }},
    {"bytes", true, [](Reader& r, F& v) { return record::read_u64(r, v.bytes); }},
    {"sha256", true, [](Reader& r, F& v) { return record::read_text(r, v.sha256); }},
    {"last_modified", false,
     [](Reader& r, F& v) { return record::read_optional_text(r, v.last_modified); }},
    {"fetched_at", true, [](Reader& r, F& v) { return record::read_text(r, v.fetched_at); }},
    {"wall_s", true, [](Reader& r, F& v) { return record::read_f64(r, v.wall_s); }},
}};
constexpr Shape<F> kFileShape{"FetchedFile", kFileFields};

using R = ReadBack;
constexpr std::array<Field<R>, 9> kRecordFields = {{
    {"schema", true, [](Reader& r, R& v) { return record::read_text(r, v.schema); }},
    {"status", true, [](Reader& r, R& v) { return record::read_text(r, v.status); }},
    {"archive", true, [](Reader& r, R& v) { return record::read_text(r, v.archive); }},
    {"out_dir", true, [](Reader& r, R& v) { return record::read_text(r, v.out_dir); }},
    {"station_table", true,
     [](Reader& r, R& v) { return record::read_struct(r, v.station_table, kFileShape); }},
    {"files", true, [](Reader& r, R& v) { return record::read_list(r, v.files, kFileShape); }},
    {"missing", false, [](Reader& r, R& v) { return record::read_text_list(r, v.missing); }},
    {"total_bytes", true, [](Reader& r, R& v) { return record::read_u64(r, v.total_bytes); }},
    {"wall_s", true, [](Reader& r, R& v) { return record::read_f64(r, v.wall_s); }},
}};
constexpr Shape<R> kRecordShape{"FetchRecord", kRecordFields};

}  // namespace

fetch_intake::Result<fetch_intake::FetchTimes> read_fetch_record(
    const std::filesystem::path& path) {
  // The member pointer lets the generic loader reach the schema text inside this record type;
  // kFetchSchema is the same constant that fetch_record_json writes.
  auto read =
      fetch_intake::read_fetch_record_file(path, kRecordShape, &ReadBack::schema, kFetchSchema);
  if (!read) return std::unexpected(read.error());
  fetch_intake::FetchTimes times;
  for (const FetchedFile& f : read->files) {
    fetch_intake::add_entry(times, f.name, f.last_modified, f.fetched_at);
  }
  return times;
}

}  // namespace sl_obs::ndbc
