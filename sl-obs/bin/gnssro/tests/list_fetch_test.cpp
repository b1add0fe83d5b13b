// list and fetch against a loopback object store (path-addressed, plain http).

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_testing/fake_store.hpp"
#include "sl_testing/json.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Tests leave mission and center at their defaults unless they set them, so this prefix must equal
// the collection that default options select. It ends in a slash, so key() can append a day or a
// file name directly.
constexpr const char* kCollection = "contributed/v2.0/gnssro_cosmic2_ucar_l2a/";

std::string key(const std::string& rest) { return std::string(kCollection) + rest; }

sl_obs::Endpoints endpoints_for(const sl_testing::FakeStore& store) {
  sl_obs::Endpoints e;
  e.s3 = {"http", store.host(), sl_nexrad::s3::S3Endpoint::Addressing::path};
  return e;
}

// Sets the time range and nothing else. Tests that fetch add their own cache, limit or mission.
sl_gnssro::Options window(std::string start, std::string end) {
  sl_gnssro::Options o;
  o.start = std::move(start);
  o.end = std::move(end);
  return o;
}

// Counts the requests that are not ListObjectsV2 listings, which carry list-type=2 in their query.
// The count runs over the store's whole life, so a second command in the same test adds to the
// first one's number.
int object_gets(const sl_testing::FakeStore& store) {
  int n = 0;
  for (const auto& r : store.requests()) n += r.target.find("list-type=2") == std::string::npos;
  return n;
}

// Each test gets its own store and temporary directory. The bodies differ in length so that byte
// totals can be checked, and the objects are put out of key order so that a sorted result cannot
// come from insertion order.
class GnssroStore : public ::testing::Test {
 protected:
  void SetUp() override {
    sl_testing::clear_proxy_env();
    // Two days; the second day's keys sort before nothing of the first.
    store.put("gnss-ro-data", key("2024/05/21/atmPrf_C2E1.2024.142.00.01.nc"), "day2-a");
    // The text that is not a time must come out as a null last_modified without failing the
    // listing.
    store.put("gnss-ro-data", key("2024/05/20/atmPrf_C2E3.2024.141.23.50.nc"), "day1-b",
              "not a time");
    // The half second is there to be dropped: the listing reports 2024-05-20T20:00:00.
    store.put("gnss-ro-data", key("2024/05/20/atmPrf_C2E1.2024.141.00.10.nc"), "day1-a",
              "2024-05-20T20:00:00.500Z");
    store.put("gnss-ro-data", key("2024/05/21/atmPrf_C2E2.2024.142.05.00.nc"), "day2-bb");
    store.put("gnss-ro-data", key("2024/05/21/atmPrf_C2E6.2024.142.09.00.nc"), "day2-ccc");
    // Same bucket, other collection: it must stay out of the counts for the default collection,
    // which has five objects.
    store.put("gnss-ro-data", "contributed/v2.0/gnssro_paz_ucar_l2a/2023/12/31/x.nc", "x");
  }
  sl_testing::FakeStore store;
  sl_testing::TempDir tmp;
};

TEST_F(GnssroStore, ListReportsEveryDayInKeyOrderWithNullForUnreadableTimes) {
  // The end carries a time of day, and the day it falls in is still listed: its three objects are
  // among the five expected.
  auto text =
      sl_gnssro::cmd_list(window("2024-05-20", "2024-05-21T12:00:00Z"), endpoints_for(store));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const ordered_json r = ordered_json::parse(*text);
  EXPECT_EQ(sl_testing::keys_of(r),
            (std::vector<std::string>{"schema", "status", "bucket", "collection", "files",
                                      "total_bytes", "latest_day_in_bucket", "objects"}));
  EXPECT_EQ(r["schema"], "nimbo-obs.gnssro-list.v1");
  EXPECT_EQ(r["status"], "READY");
  EXPECT_EQ(r["bucket"], "gnss-ro-data");
  EXPECT_EQ(r["collection"], kCollection);
  EXPECT_EQ(r["files"], 5);
  // In key order: day1-a, day1-b and day2-a with 6 bytes each, day2-bb with 7 and day2-ccc with 8,
  // 33 in all.
  EXPECT_EQ(r["total_bytes"], 6 + 6 + 6 + 7 + 8);
  // The newest day is reported for an empty range; when files were found, the field stays in the
  // record as null.
  EXPECT_TRUE(r["latest_day_in_bucket"].is_null());
  ASSERT_EQ(r["objects"].size(), 5u);
  EXPECT_EQ(sl_testing::keys_of(r["objects"][0]),
            (std::vector<std::string>{"key", "bytes", "last_modified"}));
  EXPECT_EQ(r["objects"][0]["key"], key("2024/05/20/atmPrf_C2E1.2024.141.00.10.nc"));
  EXPECT_EQ(r["objects"][0]["last_modified"], "2024-05-20T20:00:00");
  EXPECT_EQ(r["objects"][1]["key"], key("2024/05/20/atmPrf_C2E3.2024.141.23.50.nc"));
  EXPECT_TRUE(r["objects"][1]["last_modified"].is_null());
  EXPECT_EQ(r["objects"][4]["key"], key("2024/05/21/atmPrf_C2E6.2024.142.09.00.nc"));
}

TEST_F(GnssroStore, EmptyRangeFindsTheNewestDayOrNull) {
  // Put last but older than the fixture's days, so the newest day has to be chosen by the date in
  // the key: 2024/05/21 wins over 2023/11/02.
  store.put("gnss-ro-data", key("2023/11/02/a.nc"), "a");
  auto text = sl_gnssro::cmd_list(window("2026-09-01", "2026-09-02"), endpoints_for(store));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  ordered_json r = ordered_json::parse(*text);
  EXPECT_EQ(r["status"], "EMPTY");
  EXPECT_EQ(r["files"], 0);
  EXPECT_EQ(r["total_bytes"], 0);
  EXPECT_EQ(r["objects"], ordered_json::array());
  EXPECT_EQ(r["latest_day_in_bucket"], key("2024/05/21/"));

  // A level without a deeper prefix ends the search with null.
  sl_gnssro::Options paz = window("2026-09-01", "2026-09-01");
  // The fixture's paz object belongs to another center, so it must not supply a day for this
  // collection.
  paz.mission = "paz";
  paz.center = "romsaf";
  // The file lies directly under the year, so the search finds 2025/ but no month below it.
  store.put("gnss-ro-data", "contributed/v2.0/gnssro_paz_romsaf_l2a/2025/notes.txt", "n");
  text = sl_gnssro::cmd_list(paz, endpoints_for(store));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  r = ordered_json::parse(*text);
  EXPECT_EQ(r["collection"], "contributed/v2.0/gnssro_paz_romsaf_l2a/");
  EXPECT_TRUE(r["latest_day_in_bucket"].is_null());
}

// An empty range is an error for fetch, where list answers with status EMPTY. The message is
// compared whole, since it tells the user which day the collection does reach.
TEST_F(GnssroStore, FetchOfAnEmptyRangeNamesTheNewestDayAndDownloadsNothing) {
  sl_gnssro::Options o = window("2026-09-01", "2026-09-01");
  o.cache = (tmp / "cache").string();
  auto r = sl_gnssro::cmd_fetch(o, endpoints_for(store));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "no occultation files under s3://gnss-ro-data/contributed/v2.0/"
            "gnssro_cosmic2_ucar_l2a/ for the window; the collection's latest day is "
            "contributed/v2.0/gnssro_cosmic2_ucar_l2a/2024/05/21/.  The bucket updates monthly "
            "and holds nothing for 2026 (measured 2026-09-06); the CDAAC near-real-time route "
            "(cdaac-fetch) covers the recent days");
  // The store holds no key for this mission, so there is no newest day to name and the message
  // says unknown.
  o.mission = "metop";
  r = sl_gnssro::cmd_fetch(o, endpoints_for(store));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("the collection's latest day is unknown.  The bucket"),
            std::string::npos);
  EXPECT_EQ(object_gets(store), 0);
  // The cache directory is not even created when there is nothing to download.
  EXPECT_FALSE(fs::exists(tmp / "cache"));
}

TEST_F(GnssroStore, FetchLimitKeepsTheSmallestKeysAndASecondRunReusesThem) {
  sl_gnssro::Options o = window("2024-05-20", "2024-05-21");
  o.cache = (tmp / "cache").string();
  // The limit cuts the sorted keys of the whole window, not each day: both files of the first day
  // and the first file of the second remain.
  o.limit = 3;
  auto text = sl_gnssro::cmd_fetch(o, endpoints_for(store));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  ordered_json r = ordered_json::parse(*text);
  EXPECT_EQ(sl_testing::keys_of(r),
            (std::vector<std::string>{"schema", "status", "bucket", "collection", "cache_dir",
                                      "files", "total_bytes", "cache_hits", "wall_s"}));
  EXPECT_EQ(r["schema"], "nimbo-obs.gnssro-fetch.v1");
  EXPECT_EQ(r["cache_dir"], fs::canonical(tmp / "cache").string());
  ASSERT_EQ(r["files"].size(), 3u);
  const ordered_json& third = r["files"][2];
  EXPECT_EQ(sl_testing::keys_of(third),
            (std::vector<std::string>{"key", "bytes", "last_modified", "path", "sha256",
                                      "cache_hit", "fetched_at"}));
  EXPECT_EQ(r["files"][1]["key"], key("2024/05/20/atmPrf_C2E3.2024.141.23.50.nc"));
  EXPECT_TRUE(r["files"][1]["last_modified"].is_null());
  EXPECT_EQ(third["key"], key("2024/05/21/atmPrf_C2E1.2024.142.00.01.nc"));
  // Objects are cached under nexrad, then the bucket, then the full key. The expected path is made
  // canonical because the record holds resolved paths, which differ from tmp if that lies behind a
  // symbolic link.
  const fs::path cached =
      tmp / "cache" / "nexrad" / "gnss-ro-data" / third["key"].get<std::string>();
  EXPECT_EQ(third["path"], fs::canonical(cached).string());
  EXPECT_EQ(sl_testing::slurp(cached), "day2-a");
  EXPECT_EQ(third["sha256"], sl_nexrad::s3::hex_sha256("day2-a"));
  EXPECT_EQ(third["cache_hit"], false);
  // Three bodies of 6 bytes each.
  EXPECT_EQ(r["total_bytes"], 18);
  EXPECT_EQ(r["cache_hits"], 0);
  EXPECT_GE(r["wall_s"].get<double>(), 0.0);
  EXPECT_EQ(object_gets(store), 3);

  // A limit above the number of objects takes all five. The three already cached are hits, and
  // just the two new ones are requested, which brings the running count of GETs from 3 to 5.
  o.limit = 10;
  text = sl_gnssro::cmd_fetch(o, endpoints_for(store));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  r = ordered_json::parse(*text);
  EXPECT_EQ(r["files"].size(), 5u);
  EXPECT_EQ(r["cache_hits"], 3);
  EXPECT_EQ(r["files"][0]["cache_hit"], true);
  EXPECT_EQ(r["files"][3]["cache_hit"], false);
  EXPECT_EQ(object_gets(store), 5);
}

// Zero is a real limit, not a word for unlimited. The window does hold files, so the result is
// READY with an empty list and not the error of an empty range.
TEST_F(GnssroStore, FetchLimitZeroIsAnEmptyReadyRecord) {
  sl_gnssro::Options o = window("2024-05-20", "2024-05-21");
  o.cache = (tmp / "cache").string();
  o.limit = 0;
  auto text = sl_gnssro::cmd_fetch(o, endpoints_for(store));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const ordered_json r = ordered_json::parse(*text);
  EXPECT_EQ(r["status"], "READY");
  EXPECT_EQ(r["files"], ordered_json::array());
  EXPECT_EQ(r["total_bytes"], 0);
  EXPECT_EQ(r["cache_hits"], 0);
  EXPECT_EQ(object_gets(store), 0);
}

TEST_F(GnssroStore, FetchWithoutCacheUsesTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion: a failed ASSERT leaves the test at once, and later tests would then start in a
  // temporary directory.
  fs::current_path(tmp.path());
  auto text = sl_gnssro::cmd_fetch(window("2024-05-20", "2024-05-20"), endpoints_for(store));
  fs::current_path(before);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const ordered_json r = ordered_json::parse(*text);
  const fs::path root = fs::canonical(tmp.path()) / ".sl-gnssro-cache";
  EXPECT_EQ(r["cache_dir"], root.string());
  EXPECT_TRUE(fs::is_regular_file(root / "nexrad" / "gnss-ro-data" /
                                  key("2024/05/20/atmPrf_C2E1.2024.141.00.10.nc")));
}

TEST_F(GnssroStore, ListingAndDownloadFailuresEndTheCommand) {
  store.script_listing(
      [](const sl_testing::ListQuery& q) -> std::optional<sl_testing::StoreAnswer> {
        // One day answers 500 while nullopt leaves the other to the store's normal listing. The
        // command must fail as a whole and not return the first day's files alone.
        if (q.prefix.ends_with("2024/05/21/")) return sl_testing::StoreAnswer{500, "boom", {}};
        return std::nullopt;
      });
  auto r = sl_gnssro::cmd_list(window("2024-05-20", "2024-05-21"), endpoints_for(store));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "s3://gnss-ro-data/ answered HTTP 500 to a ListObjectsV2 for "
            "\"contributed/v2.0/gnssro_cosmic2_ucar_l2a/2024/05/21/\"");

  // The replaced answer has 5 bytes where the stored object has 6, which gives the byte count
  // mismatch. The window below covers the first day alone, because the listing script for the
  // second day is still in force.
  store.answer_object("gnss-ro-data", key("2024/05/20/atmPrf_C2E3.2024.141.23.50.nc"),
                      {200, "short", {}});
  sl_gnssro::Options o = window("2024-05-20", "2024-05-20");
  o.cache = (tmp / "cache").string();
  r = sl_gnssro::cmd_fetch(o, endpoints_for(store));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("downloaded byte count mismatch for"), std::string::npos)
      << r.error().message;
  // The object fetched before the failure stays cached.
  EXPECT_TRUE(fs::exists(tmp / "cache" / "nexrad" / "gnss-ro-data" /
                         key("2024/05/20/atmPrf_C2E1.2024.141.00.10.nc")));
}

TEST_F(GnssroStore, EveryFailureLineNamesItsUrlOrFile) {
  // What the client, the store or the cache says goes after the URL or the
  // path it concerns: a line without them does not tell which of a day's
  // files failed.
  const std::string day = key("2024/05/20/");
  // The second file of its day, so in the fetch cases it is the one whose failure must be named.
  const std::string object = key("2024/05/20/atmPrf_C2E3.2024.141.23.50.nc");
  const std::string object_url = "http://" + store.host() + "/gnss-ro-data/" + object;
  const std::string list_url = sl_nexrad::s3::list_request_url(
      endpoints_for(store).s3, {"gnss-ro-data", day, std::nullopt}, std::nullopt);
  const fs::path cache = tmp / "cache";
  const fs::path cached = cache / "nexrad" / "gnss-ro-data" / object;
  // One failure and the exact line it must give. The message is compared whole, so the URL or path
  // has to come first with the cause after it.
  struct Case {
    std::string name;
    bool fetch;                     // cmd_fetch, else cmd_list
    sl_testing::StoreAnswer reply;  // to the object's GET, or to the listing
    std::string message;
  };
  // Where a reply has a fourth value, it is the length announced for a shorter body: 100 with 4
  // bytes sent leaves 96, and 1000 with 18 sent leaves 982. In the directory case the reply itself
  // is complete, so just the write into the cache can fail. The bad byte follows the three
  // characters of <a>, hence index 3.
  const std::vector<Case> cases = {
      {"an object cut short",
       true,
       {200, "day1", {}, 100},
       object_url + ": transfer closed with 96 bytes remaining to read"},
      {"an object refused", true, {500, "busy"}, object_url + ": http status: 500"},
      {"a directory where the object goes",
       true,
       {200, "day1-b"},
       cached.string() + ": i/o error: Is a directory (os error 21)"},
      {"a listing cut short",
       false,
       {200, "<ListBucketResult>", {}, 1000},
       list_url + ": transfer closed with 982 bytes remaining to read"},
      {"a listing that is not UTF-8",
       false,
       {200, "<a>\xff</a>"},
       list_url + ": invalid utf-8 sequence of 1 bytes from index 3"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, so that no object cached there can turn a download into
    // a hit.
    fs::remove_all(cache);
    fs::create_directories(cached);  // only the third case keeps it: the others fail before
    // Fetch cases need the normal listing to reach the object at all; list cases get the faulty
    // reply here. The lambda refers to this pass's case, so it is set anew each time.
    store.script_listing(
        [&](const sl_testing::ListQuery&) -> std::optional<sl_testing::StoreAnswer> {
          if (c.fetch) return std::nullopt;
          return c.reply;
        });
    store.answer_object("gnss-ro-data", object, c.reply);
    sl_gnssro::Options o = window("2024-05-20", "2024-05-20");
    o.cache = cache.string();
    auto r = c.fetch ? sl_gnssro::cmd_fetch(o, endpoints_for(store))
                     : sl_gnssro::cmd_list(o, endpoints_for(store));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

}  // namespace
