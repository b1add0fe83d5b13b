/*
 * Turns a fetch record into JSON and reads a saved one back. The two directions are written
 * separately: fetch_record_json assigns its keys by hand, while read_fetch_record gives the shared
 * intake tables that pair each key with a function storing its value in the struct. A key that is
 * added, renamed or dropped must therefore change on both sides, and for a granule's own keys the
 * writing side is granule_json.
 */
#include "fetch_record.hpp"

#include <array>

#include "sl_obs/fetch_intake.hpp"
#include "sl_obs/record_reader.hpp"

namespace sl_amv {

namespace record = sl_obs::record;
using record::Field;
using record::Json;
using record::Reader;
using record::Shape;

namespace {

using F = FetchedGranule;
// The first nine keys fill the nested granule and the last four the download around it, though in
// JSON all thirteen lie side by side. The flag is false just for the two keys whose values may be
// absent. The array's length is written out, so a new row needs a larger number.
constexpr std::array<Field<F>, 13> kFileFields = {{
    {"key", true, [](Reader& r, F& v) { return record::read_text(r, v.granule.key); }},
    {"bucket", true, [](Reader& r, F& v) { return record::read_text(r, v.granule.bucket); }},
    {"satellite", true, [](Reader& r, F& v) { return record::read_text(r, v.granule.satellite); }},
    {"band", true, [](Reader& r, F& v) { return record::read_u8(r, v.granule.band); }},
    {"scan_start", true,
     [](Reader& r, F& v) { return record::read_text(r, v.granule.scan_start); }},
    {"scan_end", true, [](Reader& r, F& v) { return record::read_text(r, v.granule.scan_end); }},
    {"last_modified", false,
     [](Reader& r, F& v) { return record::read_optional_text(r, v.granule.last_modified); }},
    {"behind_scan_end_s", false,
     [](Reader& r, F& v) { return record::read_optional_i64(r, v.granule.behind_scan_end_s); }},
    {"bytes", true, [](Reader& r, F& v) { return record::read_u64(r, v.granule.bytes); }},
    {"path", true, [](Reader& r, F& v) { return record::read_text(r, v.path); }},
    {"sha256", true, [](Reader& r, F& v) { return record::read_text(r, v.sha256); }},
    {"cache_hit", true, [](Reader& r, F& v) { return record::read_bool(r, v.cache_hit); }},
    {"fetched_at", true, [](Reader& r, F& v) { return record::read_text(r, v.fetched_at); }},
}};
// Stands before kRecordFields because the "files" row there passes it to read_list for the
// elements.
constexpr Shape<F> kFileShape{.name = "FetchedGranule", .fields = kFileFields, .object_only = true};

using R = FetchRecord;
// The totals are taken as the file states them; no row here recomputes them from the files.
constexpr std::array<Field<R>, 11> kRecordFields = {{
    {"schema", true, [](Reader& r, R& v) { return record::read_text(r, v.schema); }},
    {"status", true, [](Reader& r, R& v) { return record::read_text(r, v.status); }},
    {"bucket", true, [](Reader& r, R& v) { return record::read_text(r, v.bucket); }},
    {"product", true, [](Reader& r, R& v) { return record::read_text(r, v.product); }},
    {"cache_dir", true, [](Reader& r, R& v) { return record::read_text(r, v.cache_dir); }},
    {"files", true, [](Reader& r, R& v) { return record::read_list(r, v.files, kFileShape); }},
    {"total_bytes", true, [](Reader& r, R& v) { return record::read_u64(r, v.total_bytes); }},
    {"cache_hits", true, [](Reader& r, R& v) { return record::read_u64(r, v.cache_hits); }},
    {"latency_behind_real_time_s", false,
     [](Reader& r, R& v) { return record::read_optional_i64(r, v.latency_behind_real_time_s); }},
    {"latency_basis", true, [](Reader& r, R& v) { return record::read_text(r, v.latency_basis); }},
    {"wall_s", true, [](Reader& r, R& v) { return record::read_f64(r, v.wall_s); }},
}};
constexpr Shape<R> kRecordShape{
    .name = "FetchRecord", .fields = kRecordFields, .object_only = true};

// An absent latency is written as null and its key stays, so the record has the same eleven keys
// on every run.
Json latency_json(const std::optional<std::int64_t>& latency) {
  return sl_obs::record::or_null(latency);
}

}  // namespace

Json fetch_record_json(const FetchRecord& r) {
  // An explicit array, so that a record without files still writes an empty list.
  Json files = Json::array();
  for (const FetchedGranule& f : r.files) {
    // Starts from the granule's own object and adds to it, which keeps the entry flat as
    // kFileFields expects.
    Json entry = granule_json(f.granule);
    entry["path"] = f.path;
    entry["sha256"] = f.sha256;
    entry["cache_hit"] = f.cache_hit;
    entry["fetched_at"] = f.fetched_at;
    files.push_back(std::move(entry));
  }
  Json j = Json::object();
  j["schema"] = r.schema;
  j["status"] = r.status;
  j["bucket"] = r.bucket;
  j["product"] = r.product;
  j["cache_dir"] = r.cache_dir;
  j["files"] = std::move(files);
  j["total_bytes"] = r.total_bytes;
  j["cache_hits"] = r.cache_hits;
  j["latency_behind_real_time_s"] = latency_json(r.latency_behind_real_time_s);
  j["latency_basis"] = r.latency_basis;
  j["wall_s"] = r.wall_s;
  return j;
}

Result<FetchRecord> read_fetch_record(const std::filesystem::path& path) {
  // The shape accepts any text as the schema; the member pointer lets the intake compare what was
  // read with kFetchSchema.
  return sl_obs::fetch_intake::read_fetch_record_file(path, kRecordShape, &FetchRecord::schema,
                                                      kFetchSchema);
}

}  // namespace sl_amv
