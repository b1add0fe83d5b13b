/*
 * Turns a stored fetch record back into the times known for each file name. provenance_times
 * checks the syntax of the whole text, asks declared_schema which of the two record kinds it is,
 * then reads it once more through that kind's field table and hands the file entries to
 * add_entries. The order matters: declared_schema assumes well-formed text, and the field tables
 * are picked by its answer. Files are matched by their last path name, so file_name_of is used
 * both here and where the table command looks up a tarball.
 */
#include "intake.hpp"

#include "sl_nexrad/text.hpp"
#include "sl_obs/record_reader.hpp"

namespace sl_gnssro {

namespace rec = sl_obs::record;
namespace intake = sl_obs::fetch_intake;
using rec::Field;
using rec::Reader;
using rec::ReadStatus;
using rec::Shape;

namespace {

constexpr Field<Fetched> kFetchedFields[] = {
    {"key", true, [](Reader& r, Fetched& f) { return rec::read_text(r, f.key); }},
    {"bytes", true, [](Reader& r, Fetched& f) { return rec::read_u64(r, f.bytes); }},
    {"last_modified", false,
     [](Reader& r, Fetched& f) { return rec::read_optional_text(r, f.last_modified); }},
    {"path", true, [](Reader& r, Fetched& f) { return rec::read_text(r, f.path); }},
    {"sha256", true, [](Reader& r, Fetched& f) { return rec::read_text(r, f.sha256); }},
    {"cache_hit", true, [](Reader& r, Fetched& f) { return rec::read_bool(r, f.cache_hit); }},
    {"fetched_at", false,
     [](Reader& r, Fetched& f) {
       // Fetched keeps fetched_at as a plain string, so a value that reads as no text is stored as
       // the empty string, which is also what the member holds when the key never appears. The
       // read status is returned after the assignment, so a failed read still reaches the caller.
       std::optional<std::string> t;
       ReadStatus s = rec::read_optional_text(r, t);
       f.fetched_at = t.value_or("");
       return s;
     }},
};
// The last of repeated keys wins in these shapes, as it does in declared_schema. The two must
// agree, or a record could be picked by one "schema" value and read with another.
constexpr Shape<Fetched> kFetchedShape{
    .name = "Fetched", .fields = kFetchedFields, .repeated_key_keeps_last = true};

constexpr Field<CdaacFile> kCdaacFileFields[] = {
    {"mission", true, [](Reader& r, CdaacFile& f) { return rec::read_text(r, f.mission); }},
    {"day", true, [](Reader& r, CdaacFile& f) { return rec::read_text(r, f.day); }},
    {"url", true, [](Reader& r, CdaacFile& f) { return rec::read_text(r, f.url); }},
    {"path", true, [](Reader& r, CdaacFile& f) { return rec::read_text(r, f.path); }},
    {"bytes", true, [](Reader& r, CdaacFile& f) { return rec::read_u64(r, f.bytes); }},
    {"sha256", true, [](Reader& r, CdaacFile& f) { return rec::read_text(r, f.sha256); }},
    {"last_modified", false,
     [](Reader& r, CdaacFile& f) { return rec::read_optional_text(r, f.last_modified); }},
    {"fetched_at", false,
     [](Reader& r, CdaacFile& f) { return rec::read_optional_text(r, f.fetched_at); }},
    {"cache_hit", true, [](Reader& r, CdaacFile& f) { return rec::read_bool(r, f.cache_hit); }},
    {"latency_behind_day_end_s", false,
     [](Reader& r, CdaacFile& f) { return rec::read_optional_i64(r, f.latency_behind_day_end_s); }},
};
constexpr Shape<CdaacFile> kCdaacFileShape{
    .name = "CdaacFile", .fields = kCdaacFileFields, .repeated_key_keeps_last = true};

constexpr Field<FetchRecord> kFetchRecordFields[] = {
    {"schema", true, [](Reader& r, FetchRecord& f) { return rec::read_text(r, f.schema); }},
    {"status", true, [](Reader& r, FetchRecord& f) { return rec::read_text(r, f.status); }},
    {"files", true,
     [](Reader& r, FetchRecord& f) { return rec::read_list(r, f.files, kFetchedShape); }},
};
constexpr Shape<FetchRecord> kFetchRecordShape{
    .name = "FetchRecord", .fields = kFetchRecordFields, .repeated_key_keeps_last = true};

constexpr Field<CdaacFetchRecord> kCdaacRecordFields[] = {
    {"schema", true, [](Reader& r, CdaacFetchRecord& f) { return rec::read_text(r, f.schema); }},
    {"status", true, [](Reader& r, CdaacFetchRecord& f) { return rec::read_text(r, f.status); }},
    {"files", true,
     [](Reader& r, CdaacFetchRecord& f) { return rec::read_list(r, f.files, kCdaacFileShape); }},
};
constexpr Shape<CdaacFetchRecord> kCdaacRecordShape{
    .name = "CdaacFetchRecord", .fields = kCdaacRecordFields, .repeated_key_keeps_last = true};

// The text of the top-level "schema" key (its last occurrence), or empty
// when the value is no object or that key holds no text. The text is known
// to be well-formed JSON here.
std::string declared_schema(std::string_view text) {
  Reader r(text);
  // A list or a scalar at the top level declares no schema, and the empty result then fails both
  // comparisons in provenance_times.
  if (r.peek() != rec::Kind::object || !r.begin_object()) return {};
  std::string schema;
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    // On well-formed text this is the closing brace, so the scan ends with the last schema seen.
    if (!key || !*key) return schema;
    if (**key == "schema" && r.peek() == rec::Kind::string) {
      auto value = r.string();
      if (!value) return {};
      schema = std::move(*value);
      // string() has already consumed the value; falling through to skip() would swallow what
      // comes after it.
      continue;
    }
    // A later "schema" that is not text cancels an earlier one: {"schema":"a","schema":1} gives
    // the empty string, while {"schema":"a","schema":"b"} gives "b".
    if (**key == "schema") schema.clear();
    if (!r.skip()) return {};
  }
}

// The two entry types hold fetched_at differently, one as a string and one as an optional, so the
// caller passes a function that yields it as text, empty when unknown.
template <class Entry>
void add_entries(ProvenanceTimes& times, const std::vector<Entry>& files, auto fetched_at_of) {
  for (const Entry& e : files) {
    const std::string name = file_name_of(e.path);
    // Without a usable last name no input file could be matched to the entry, so it is passed over
    // instead of failing the record.
    if (name.empty()) continue;
    intake::add_entry(times, name, e.last_modified, fetched_at_of(e));
  }
}

}  // namespace

std::string file_name_of(const std::filesystem::path& path) {
  return intake::match_name_no_dot(path.native());
}

Result<ProvenanceTimes> provenance_times(const std::filesystem::path& path) {
  auto text = intake::read_record_text(path);
  if (!text) return std::unexpected(text.error());
  {
    // This pass builds nothing. It separates broken JSON, reported as no fetch record, from a
    // well-formed record with a missing or wrong field, which the shape readers report in their
    // own words.
    Reader syntax(*text);
    rec::ReadStatus s = syntax.skip();
    // finish() runs only after a successful skip(), so the first error is the one reported; it is
    // what rejects text after the top-level value.
    if (s) s = syntax.finish();
    if (!s) return std::unexpected(intake::not_a_fetch_record(path, s.error()));
  }
  const std::string schema = declared_schema(*text);
  ProvenanceTimes times;
  if (schema == kFetchSchema) {
    auto record = rec::read_record(*text, kFetchRecordShape);
    if (!record) return sl_nexrad::s3::fail(record.error());
    add_entries(times, record->files, [](const Fetched& f) { return f.fetched_at; });
    return times;
  }
  if (schema == kCdaacFetchSchema) {
    auto record = rec::read_record(*text, kCdaacRecordShape);
    if (!record) return sl_nexrad::s3::fail(record.error());
    add_entries(times, record->files, [](const CdaacFile& f) { return f.fetched_at.value_or(""); });
    return times;
  }
  namespace text_ns = sl_nexrad::text;
  return sl_nexrad::s3::fail(
      text_ns::path_text(path) + " declares schema " + text_ns::quoted(schema) + ", expected " +
      text_ns::quoted(kFetchSchema) + " or " + text_ns::quoted(kCdaacFetchSchema));
}

}  // namespace sl_gnssro
