// Reading back fetch records of either kind for the table command.

#include "intake.hpp"

#include <gtest/gtest.h>

#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

// The last three arguments are pasted in as raw JSON, so a caller passes its own quotes for a
// string, or a bare null; only path is quoted here. That lets a test put a value of the wrong type
// in a field, as with a quoted "true" for cache_hit.
std::string fetched(const std::string& path, const std::string& last_modified,
                    const std::string& fetched_at, const std::string& cache_hit = "false") {
  return R"({"key":"k","bytes":3,"last_modified":)" + last_modified + R"(,"path":")" + path +
         R"(","sha256":"x","cache_hit":)" + cache_hit + R"(,"fetched_at":)" + fetched_at + "}";
}

// Takes entries already joined by commas; an empty string gives a valid record with an empty files
// array.
std::string fetch_record(const std::string& files) {
  return R"({"schema":"nimbo-obs.gnssro-fetch.v1","status":"READY","files":[)" + files + "]}";
}

// The result of civil_utc is dereferenced unchecked, so h and m must form a real time of day.
sl_nexrad::s3::Instant at(int h, int m = 0) { return *sl_nexrad::s3::civil_utc(2026, 9, 1, h, m); }

class Intake : public ::testing::Test {
 protected:
  // Each call writes to the same fetch.json, so one test can read several records in turn.
  sl_nexrad::s3::Result<sl_gnssro::ProvenanceTimes> read(const std::string& text) {
    sl_testing::spit(path(), text);
    return sl_gnssro::provenance_times(path());
  }
  // An unexpected success is recorded as a non-fatal failure showing the text, and the empty
  // string returned then keeps error() from being called on a good result.
  std::string error_of(const std::string& text) {
    auto r = read(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? "" : r.error().message;
  }
  fs::path path() const { return tmp / "fetch.json"; }
  sl_testing::TempDir tmp;
};

// An array, a missing schema and a number all report as the empty schema.
TEST_F(Intake, TheSchemaPicksTheKind) {
  const std::string schema_error = path().string() +
                                   " declares schema \"\", expected \"nimbo-obs.gnssro-fetch.v1\" "
                                   "or \"nimbo-obs.gnssro-cdaac-fetch.v1\"";
  EXPECT_EQ(error_of("[]"), schema_error);
  EXPECT_EQ(error_of("{}"), schema_error);
  EXPECT_EQ(error_of(R"({"status":"READY","files":[]})"), schema_error);
  EXPECT_EQ(error_of(R"({"schema":7,"status":"READY","files":[]})"), schema_error);
  // The match is case-sensitive. This record also lacks status and files, yet the schema is what
  // gets reported, so it is checked before them.
  EXPECT_EQ(error_of(R"({"schema":"NIMBO-OBS.GNSSRO-FETCH.V1"})"),
            path().string() +
                " declares schema \"NIMBO-OBS.GNSSRO-FETCH.V1\", expected "
                "\"nimbo-obs.gnssro-fetch.v1\" or \"nimbo-obs.gnssro-cdaac-fetch.v1\"");
  // Surrounding space is not trimmed before the comparison.
  EXPECT_NE(error_of(R"({"schema":" nimbo-obs.gnssro-fetch.v1"})").find("declares schema"),
            std::string::npos);
  // The last of a repeated key is the one that counts.
  EXPECT_NE(error_of(R"({"schema":"nimbo-obs.gnssro-fetch.v1","schema":"x"})")
                .find("declares schema \"x\""),
            std::string::npos);
}

TEST_F(Intake, FaultsOfTheTextAndOfTheStructure) {
  EXPECT_TRUE(error_of("\xEF\xBB\xBF" + fetch_record(""))
                  .starts_with(path().string() + " is not a fetch record: "));
  // A lone E9 byte is not valid UTF-8, so this fails as unreadable text, unlike the byte order
  // mark above, which fails as a malformed record.
  EXPECT_TRUE(error_of("{\"schema\":\"caf\xE9\"}").starts_with("cannot read " + path().string()));
  EXPECT_TRUE(
      error_of(fetch_record("") + " x").starts_with(path().string() + " is not a fetch record: "));
  EXPECT_TRUE(sl_gnssro::provenance_times(tmp / "none.json")
                  .error()
                  .message.starts_with("cannot read " + (tmp / "none.json").string() + ": "));
  // Structural faults pass alone, without the path.
  EXPECT_TRUE(
      error_of(
          fetch_record(R"({"key":"k","bytes":3,"path":"/a/x.nc","sha256":"x","fetched_at":null})"))
          .starts_with("missing field `cache_hit`"));
  // The inner quotes make cache_hit a JSON string, which is not converted to a boolean.
  EXPECT_TRUE(error_of(fetch_record(fetched("/a/x.nc", "null", "null", "\"true\"")))
                  .starts_with("invalid type: string \"true\", expected a boolean"));
  EXPECT_TRUE(
      error_of(fetch_record(R"({"key":"k","bytes":-1,"path":"p","sha256":"x","cache_hit":true})"))
          .starts_with("invalid value: integer `-1`, expected u64"));
  EXPECT_TRUE(error_of(R"({"schema":"nimbo-obs.gnssro-fetch.v1","files":[]})")
                  .starts_with("missing field `status`"));
}

// Times are keyed by the last path component, so both x.nc entries share one key.
TEST_F(Intake, TimesPerFileNameLaterEntriesWin) {
  auto r = read(fetch_record(
      fetched("/cache/a/x.nc", R"("2026-09-01T01:00:00")", R"("2026-09-01T02:00:00")") + "," +
      fetched("/cache/b/x.nc", R"("2026-09-01T03:00:00")", "null") + "," +
      fetched("/c/y.nc", "null", R"("  2026-09-01T04:00:00")") + "," +
      fetched("/c/z.nc", R"("2026-09-01T05:00:00Z")", R"("2026-09-01T06:00:00.5")") + "," +
      fetched("/", R"("2026-09-01T07:00:00")", "null") + "," +
      fetched("/c/..", R"("2026-09-01T07:00:00")", "null")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // For x.nc 03:00 replaces 01:00. The z.nc time is left out without an error because of its Z
  // suffix, and "/" and "/c/.." give no file name to key on.
  EXPECT_EQ(r->published, (sl_obs::fetch_intake::TimeMap{{"x.nc", at(3)}}));
  // The null in the second x.nc entry does not erase the earlier 02:00. Leading spaces are
  // accepted for y.nc, while the fractional second drops z.nc.
  EXPECT_EQ(r->received, (sl_obs::fetch_intake::TimeMap{{"x.nc", at(2)}, {"y.nc", at(4)}}));

  r = read(fetch_record(""));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->published.empty());
  EXPECT_TRUE(r->received.empty());

  // A repeated key inside an object keeps its last value.
  r = read(R"({"schema":"nimbo-obs.gnssro-fetch.v1","status":"EMPTY","files":[)" +
           fetched("/a/x.nc", R"("2026-09-01T01:00:00")", "null") + R"(],"files":[]})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The second files array is empty and replaces the first, so x.nc never appears.
  EXPECT_TRUE(r->published.empty());
}

// The latency is signed: 05:00 is 19 hours before the day ends, hence -68400 seconds. It must also
// be whole, so 1.5 is refused.
TEST_F(Intake, CdaacRecordsGiveTheirTarballsTimes) {
  auto r = read(R"({"schema":"nimbo-obs.gnssro-cdaac-fetch.v1","status":"READY","files":[
    {"mission":"cosmic2","day":"2026-09-01","url":"u","path":"/c/atmPrf_nrt_2026_244.tar.gz",
     "bytes":5,"sha256":"s","last_modified":"2026-09-01T05:00:00","fetched_at":null,
     "cache_hit":false,"latency_behind_day_end_s":-68400}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->published, (sl_obs::fetch_intake::TimeMap{{"atmPrf_nrt_2026_244.tar.gz", at(5)}}));
  EXPECT_TRUE(r->received.empty());
  EXPECT_TRUE(error_of(R"({"schema":"nimbo-obs.gnssro-cdaac-fetch.v1","status":"READY","files":[
    {"mission":"m","day":"d","url":"u","path":"p","bytes":5,"sha256":"s","cache_hit":true,
     "latency_behind_day_end_s":1.5}]})")
                  .starts_with("invalid type: floating point `1.5`, expected i64"));
}

}  // namespace
