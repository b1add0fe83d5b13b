// sl_gnssro verify, the real binary on records written here.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sl_nexrad/digest.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the built program as a separate process, so the exit code and both output streams are
// checked as a caller would see them.
sl_testing::RunResult verify(const fs::path& csv, const fs::path& record) {
  return sl_testing::run({sl_testing::program("sl-obs/bin/gnssro/sl_gnssro").string(), "verify",
                          "--file", csv.string(), "--record", record.string()});
}

// Spells out the expected record byte for byte, including field order and the final newline. The
// path is the canonical one of the checked file, which must already exist because fs::canonical
// throws otherwise.
std::string verify_record(const std::string& status, const fs::path& csv, const std::string& stated,
                          const std::string& actual) {
  return "{\n  \"schema\": \"nimbo-obs.gnssro-verify.v1\",\n  \"status\": \"" + status +
         "\",\n  \"path\": \"" + fs::canonical(csv).string() + "\",\n  \"stated_sha256\": \"" +
         stated + "\",\n  \"actual_sha256\": \"" + actual + "\"\n}\n";
}

TEST(GnssroVerify, StatedDigestsAgainstTheTable) {
  sl_testing::TempDir tmp;
  const fs::path csv = tmp / "t.csv";
  const std::string bytes = "source,station_id\n\xff\n";  // not UTF-8: hashed as bytes
  sl_testing::spit(csv, bytes);
  const std::string digest = sl_nexrad::s3::hex_sha256(bytes);
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string record;
    int status;
    std::string out;
    std::string err;
  };
  const std::string rec = (tmp / "t.json").string();
  // The first record verifies although its own path points elsewhere: the file given by --file is
  // the one hashed. An upper-case digest is a mismatch because the comparison is exact, and a null
  // digest is reported as an empty string. The last three are refused for their schema before any
  // digest matters, even where the digest is right.
  const std::vector<Case> cases = {
      {R"({"schema":"nimbo-obs.gnssro-table.v1","path":"/elsewhere.csv","sha256":")" + digest +
           "\"}",
       0, verify_record("VERIFIED", csv, digest, digest), ""},
      {R"({"schema":"nimbo-obs.gnssro-table.v1","sha256":")" + upper + "\"}", 1, "",
       "sl_gnssro: table digest mismatch:\n" + verify_record("MISMATCH", csv, upper, digest) +
           "\n"},
      {R"({"schema":"nimbo-obs.gnssro-table.v1","sha256":null})", 1, "",
       "sl_gnssro: table digest mismatch:\n" + verify_record("MISMATCH", csv, "", digest) + "\n"},
      {R"({"schema":"nimbo-obs.gnssro-fetch.v1","sha256":")" + digest + "\"}", 1, "",
       "sl_gnssro: " + rec + " does not declare nimbo-obs.gnssro-table.v1\n"},
      {R"({"schema":"nimbo-obs.ndbc-table.v1","sha256":")" + digest + "\"}", 1, "",
       "sl_gnssro: " + rec + " does not declare nimbo-obs.gnssro-table.v1\n"},
      {R"(["nimbo-obs.gnssro-table.v1"])", 1, "",
       "sl_gnssro: " + rec + " does not declare nimbo-obs.gnssro-table.v1\n"},
  };
  for (const Case& c : cases) {
    sl_testing::spit(rec, c.record);
    const sl_testing::RunResult r = verify(csv, rec);
    EXPECT_EQ(r.exit_code, c.status) << c.record;
    // Standard output stays empty unless the table verifies; a mismatch puts its record on
    // standard error after the message.
    EXPECT_EQ(r.out, c.out) << c.record;
    EXPECT_EQ(r.err, c.err) << c.record;
  }
}

// A file of zero bytes gets no special treatment: verify compares digests and does not ask for a
// header line.
TEST(GnssroVerify, AnEmptyTableVerifiesAgainstTheEmptyDigest) {
  sl_testing::TempDir tmp;
  sl_testing::spit(tmp / "e.csv", "");
  sl_testing::spit(tmp / "e.json", R"({"schema":"nimbo-obs.gnssro-table.v1","sha256":")" +
                                       sl_nexrad::s3::hex_sha256("") + "\"}");
  const sl_testing::RunResult r = verify(tmp / "e.csv", tmp / "e.json");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["status"], "VERIFIED");
}

}  // namespace
