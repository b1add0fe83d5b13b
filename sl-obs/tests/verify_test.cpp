/*
 * Checks that verify_table compares a table file's SHA-256 with the digest stated in a JSON
 * record, using files written to a temporary directory per test. Equal digests return a
 * verification record as text; unequal ones return the same kind of record inside the error
 * message, below a heading line. verify_record builds that expected text from the shared table and
 * its digest. The refusal cases pin the messages for failures met before any digests are compared.
 */
#include "sl_obs/verify.hpp"

#include <gtest/gtest.h>

#include "sl_nexrad/digest.hpp"
#include "sl_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using sl_obs::verify::verify_table;

// The first name is the schema the input record must declare; the second is the one written into
// the verification record.
constexpr sl_obs::verify::Schemas kSchemas{"nimbo-obs.test-table.v1", "nimbo-obs.test-verify.v1"};
const std::string kTable = "source,station_id\nx,y\n";
// Must stay below kTable: namespace-scope strings here are initialised in order of declaration,
// and this one reads kTable.
const std::string kDigest = sl_nexrad::s3::hex_sha256(kTable);

// The actual digest is fixed to kDigest, so this fits only tables holding kTable. The arguments go
// in without JSON escaping.
std::string verify_record(std::string_view status, std::string_view path, std::string_view stated) {
  return "{\n  \"schema\": \"nimbo-obs.test-verify.v1\",\n  \"status\": \"" + std::string(status) +
         "\",\n  \"path\": \"" + std::string(path) + "\",\n  \"stated_sha256\": \"" +
         std::string(stated) + "\",\n  \"actual_sha256\": \"" + kDigest + "\"\n}\n";
}

TEST(VerifyTable, EqualDigestsGiveTheRecord) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "t.csv", kTable);
  // The digest precedes the schema, an extra member follows, and whitespace trails the object;
  // none of this may cause a refusal.
  sl_testing::spit(
      dir / "t.json",
      "{\"sha256\":\"" + kDigest + "\",\"schema\":\"nimbo-obs.test-table.v1\",\"x\":[{}]}\r\n\t ");
  // The working directory belongs to the whole process, so it is restored before the assertions,
  // which may leave the test early. Relative arguments must still give the full path in the
  // record.
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto r = verify_table(fs::path("t.csv"), fs::path("t.json"), kSchemas);
  fs::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, verify_record("VERIFIED", (dir / "t.csv").string(), kDigest));
}

TEST(VerifyTable, StatedDigestOtherThanAStringOrInAnotherCaseMismatches) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "t.csv", kTable);
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each pair is the raw JSON value and the stated digest expected in the report: non-strings
  // become empty text, while an upper-case string is kept as written and still mismatches.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12", ""}, {"null", ""}, {"[\"" + kDigest + "\"]", ""}, {"\"" + upper + "\"", upper}};
  for (const auto& [member, stated] : cases) {
    sl_testing::spit(dir / "t.json",
                     "{\"schema\":\"nimbo-obs.test-table.v1\",\"sha256\":" + member + "}");
    auto r = verify_table(dir / "t.csv", dir / "t.json", kSchemas);
    ASSERT_FALSE(r.has_value()) << member;
    EXPECT_EQ(r.error().message, "table digest mismatch:\n" +
                                     verify_record("MISMATCH", (dir / "t.csv").string(), stated));
  }
  sl_testing::spit(dir / "t.json", "{\"schema\":\"nimbo-obs.test-table.v1\"}");
  auto missing = verify_table(dir / "t.csv", dir / "t.json", kSchemas);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("\"stated_sha256\": \"\""), std::string::npos);
}

TEST(VerifyTable, Refusals) {
  sl_testing::TempDir dir;
  const std::string rec = (dir / "r.json").string();
  const std::string csv = (dir / "t.csv").string();
  struct Case {
    std::optional<std::string> record_text;  // absent: no record file
    bool with_file, with_record, with_table;
    std::string message;
  };
  // The rows also fix the order of checks: with both arguments absent, --file is named first, and
  // a missing record is reported before a missing table. Columns count from 1, so the stray x
  // after the 36-byte object and a space is column 38. The UTF-8 index counts from 0, so the byte
  // after the opening quote is index 1. A repeated schema member takes its last value, here a
  // number.
  const std::vector<Case> cases = {
      {"{}", false, false, true, "--file is required"},
      {"{}", true, false, true, "--record is required"},
      {std::nullopt, true, true, false,
       "cannot read " + rec + ": No such file or directory (os error 2)"},
      {"\"\xc3\"", true, true, true,
       "cannot read " + rec + ": invalid utf-8 sequence of 1 bytes from index 1"},
      {"{\"schema\":\"nimbo-obs.test-table.v1\"} x", true, true, true,
       rec + " is not JSON: trailing characters at line 1 column 38"},
      {"", true, true, true, rec + " is not JSON: EOF while parsing a value at line 1 column 1"},
      {"[\"nimbo-obs.test-table.v1\"]", true, true, true,
       rec + " does not declare nimbo-obs.test-table.v1"},
      {"{\"schema\":\"nimbo-obs.other-table.v1\"}", true, true, true,
       rec + " does not declare nimbo-obs.test-table.v1"},
      {"{\"schema\":\"nimbo-obs.test-table.v1\",\"schema\":1}", true, true, true,
       rec + " does not declare nimbo-obs.test-table.v1"},
      {"{\"schema\":\"nimbo-obs.test-table.v1\"}", true, true, false,
       "cannot read " + csv + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The cases share one directory, so files of the previous case must go; removing an absent
    // file is no error.
    fs::remove(dir / "r.json");
    fs::remove(dir / "t.csv");
    if (c.record_text) sl_testing::spit(dir / "r.json", *c.record_text);
    if (c.with_table) sl_testing::spit(dir / "t.csv", kTable);
    std::optional<fs::path> file, record;
    if (c.with_file) file = dir / "t.csv";
    if (c.with_record) record = dir / "r.json";
    auto r = verify_table(file, record, kSchemas);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(VerifyTable, AnEmptyTableIsHashedLikeAnyOther) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "t.csv", "");
  sl_testing::spit(dir / "t.json", "{\"schema\":\"nimbo-obs.test-table.v1\",\"sha256\":\"" +
                                       sl_nexrad::s3::hex_sha256("") + "\"}");
  // Only success is checked, because verify_record would report the digest of kTable.
  EXPECT_TRUE(verify_table(dir / "t.csv", dir / "t.json", kSchemas).has_value());
}

}  // namespace
