/*
 * Compares the SHA-256 of a table file with the digest that its JSON record states, and reports
 * the outcome as JSON. The record is read and its schema checked before the table is opened, so a
 * wrong record fails without the cost of hashing. A match returns the report; a mismatch returns
 * the same report inside an error.
 */
#include "sl_obs/verify.hpp"

#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/record_reader.hpp"
#include "sl_store/error.hpp"

namespace sl_obs::verify {

namespace {

namespace text = sl_nexrad::text;
using sl_nexrad::s3::fail;

/// The two members verify looks at; each is set only when it is a string.
/// A member given twice counts by its last value, as in a plain JSON value.
struct Stated {
  bool is_object = false;
  std::optional<std::string> schema;
  std::optional<std::string> sha256;
};

// Text that is JSON but no object is still read to its end and succeeds with is_object false, so
// the caller can tell "is not JSON" from "does not declare" the schema.
record::ReadResult<Stated> read_stated(std::string_view json) {
  record::Reader reader(json);
  Stated stated;
  if (reader.peek() == record::Kind::object) {
    stated.is_object = true;
    if (record::ReadStatus s = reader.begin_object(); !s) return std::unexpected(s.error());
    bool first = true;
    while (true) {
      record::ReadResult<std::optional<std::string>> key = reader.next_key(first);
      if (!key) return std::unexpected(key.error());
      // The outer result tells of a fault in the text, the empty inner one of the end of the
      // object.
      if (!*key) break;
      using record::read_text_if_string;
      // Each branch has to consume the member's value, since the next turn expects a key or the
      // object's end.
      record::ReadStatus s = **key == "schema"   ? read_text_if_string(reader, stated.schema)
                             : **key == "sha256" ? read_text_if_string(reader, stated.sha256)
                                                 : reader.skip();
      if (!s) return std::unexpected(s.error());
    }
  } else if (record::ReadStatus s = reader.skip(); !s) {
    return std::unexpected(s.error());
  }
  if (record::ReadStatus s = reader.finish(); !s) return std::unexpected(s.error());
  return stated;
}

std::string verify_text(std::string_view schema, bool same, const std::filesystem::path& file,
                        const std::string& stated, const std::string& actual) {
  record::Json j = record::Json::object();
  j["schema"] = schema;
  j["status"] = same ? "VERIFIED" : "MISMATCH";
  j["path"] = absolute_uri(file);
  j["stated_sha256"] = stated;
  j["actual_sha256"] = actual;
  return record::record_text(j);
}

}  // namespace

Result<std::string> verify_table(const std::optional<std::filesystem::path>& file,
                                 const std::optional<std::filesystem::path>& record,
                                 const Schemas& schemas) {
  if (!file) return fail("--file is required");
  if (!record) return fail("--record is required");
  const std::string record_name = text::path_text(*record);
  std::expected<std::string, std::string> json = read_utf8(*record);
  if (!json) return fail("cannot read " + record_name + ": " + json.error());
  record::ReadResult<Stated> stated = read_stated(*json);
  if (!stated) return fail(record_name + " is not JSON: " + stated.error());
  // An unset schema compares unequal to any text, so a missing or non-string schema is refused
  // here too.
  if (!stated->is_object || stated->schema != schemas.table) {
    return fail(record_name + " does not declare " + std::string(schemas.table));
  }
  // The table is hashed as it is read: it may be far larger than memory.
  std::expected<std::string, int> digest = sl_nexrad::s3::sha256_file(*file);
  if (!digest) {
    return fail("cannot read " + text::path_text(*file) + ": " +
                sl_store::error::os_error_text(digest.error()));
  }
  const std::string actual = std::move(*digest);
  // A missing sha256 gets no message of its own; the comparison below decides.
  const std::string claimed = stated->sha256.value_or("");
  // The comparison is of exact text, so a digest written in the other letter case does not match.
  const bool same = claimed == actual;
  std::string out = verify_text(schemas.verify, same, *file, claimed, actual);
  if (!same) return fail("table digest mismatch:\n" + out);
  return out;
}

}  // namespace sl_obs::verify
