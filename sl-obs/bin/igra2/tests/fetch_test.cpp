/*
 * Runs cmd_fetch against two loopback HTTP servers and checks the requests they saw, the files on
 * disk, the record and the exact error messages. Each test builds its own Archive, adjusts its
 * options or replaces one of its routes, and then fetches. Together the tests pin the order of a
 * run: the index, the station files by name, the station list, and the record last, so that a
 * failure leaves the earlier downloads but no new record.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_testing/http_server.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// No test sets a collection, so requests to this directory also show that year to date is the
// default.
constexpr const char* kIndexPath = "/igra/data-y2d/";
constexpr const char* kListPath =
    "/data/integrated-global-radiosonde-archive/doc/igra2-station-list.txt";
constexpr const char* kRealFile = "USM00070026-data.txt.zip";

// Two usable stations and one line without a usable elevation.
const std::string kStationList =
    "USM00070026  71.2889 -156.7814    9.1 AK BARROW/W. POST W.ROGERS  1948 2026  12345\n"
    "USM00072365  35.0389 -106.6222 1619.0 NM ALBUQUERQUE               1948 2026  67890\n"
    "XXM00000001  10.0000   10.0000 -999.9    NOWHERE                   1999 2000      1\n";

// A loopback archive: an index of three station files, the real sample
// station file among them, and the station list on a second server.
struct Archive {
  // The list has a server of its own, so its requests can be counted and timed apart from those
  // for the station files.
  sl_testing::HttpServer archive;
  sl_testing::HttpServer list_host;
  sl_testing::TempDir tmp;
  sl_igra2::Options options;
  sl_obs::Endpoints endpoints;
  std::string real_bytes = sl_testing::slurp(sl_testing::sample("igra2/USM00070026-data.txt.zip"));

  Archive() {
    // A proxy set in the environment could otherwise catch the requests meant for the loopback
    // servers.
    sl_testing::clear_proxy_env();
    // The index names USM00072365 before USM00070026, so a fetch in name order shows that the
    // listing was sorted.
    archive.route(
        kIndexPath, 200,
        "<a href=\"USM00072365-data.txt.zip\">b</a> <a href=\"USM00070026-data.txt.zip\">a</a>"
        " <a href=\"USM00072520-data.txt\">c</a>",
        {{"content-type", "text/html"}});
    archive.file(std::string("/igra/data-y2d/") + kRealFile,
                 sl_testing::sample("igra2/USM00070026-data.txt.zip"),
                 {{"Last-Modified", "Tue, 20 Aug 2019 06:57:18 GMT"}});
    archive.route("/igra/data-y2d/USM00072365-data.txt.zip", 200, "second body");  // no header
    // Has the header, but with a value that is no HTTP date; the record must treat it like a
    // missing one.
    archive.route("/igra/data-y2d/USM00072520-data.txt", 200, "third",
                  {{"Last-Modified", "yesterday"}});
    list_host.route(kListPath, 200, kStationList,
                    {{"Last-Modified", "Wed, 01 Jul 2026 10:00:00 GMT"}});
    archive.start();
    list_host.start();
    // Given without the collection directory: cmd_fetch adds "data-y2d/" itself.
    options.archive = archive.url("/igra");
    options.out = tmp / "out";
    options.request_pause_ms = 5;
    // The station list is requested from the second origin, even though --archive points
    // elsewhere.
    endpoints = {archive.base_url(), list_host.base_url()};
  }

  fs::path out() const { return *options.out; }
};

// The request targets in the order in which the server recorded them, so a comparison checks order
// and count at once.
std::vector<std::string> targets(const sl_testing::HttpServer& server) {
  std::vector<std::string> out;
  for (const sl_testing::RecordedRequest& r : server.requests()) out.push_back(r.target);
  return out;
}

}  // namespace

TEST(Igra2Fetch, DownloadsFilesThenTheStationListAndWritesTheRecord) {
  Archive a;
  auto text = sl_igra2::cmd_fetch(a.options, a.endpoints);
  ASSERT_TRUE(text) << text.error().message;
  // The returned text and the saved record must be the same byte for byte.
  EXPECT_EQ(sl_testing::slurp(a.out() / "fetch.json"), *text);

  // Compares the full list, so an extra or repeated request fails as well as a wrong order.
  EXPECT_EQ(targets(a.archive),
            (std::vector<std::string>{kIndexPath, "/igra/data-y2d/USM00070026-data.txt.zip",
                                      "/igra/data-y2d/USM00072365-data.txt.zip",
                                      "/igra/data-y2d/USM00072520-data.txt"}));
  EXPECT_EQ(targets(a.list_host), std::vector<std::string>{kListPath});
  EXPECT_EQ(sl_testing::slurp(a.out() / kRealFile), a.real_bytes);
  EXPECT_EQ(sl_testing::slurp(a.out() / "USM00072365-data.txt.zip"), "second body");
  EXPECT_EQ(sl_testing::slurp(a.out() / "igra2-station-list.txt"), kStationList);

  Json r = Json::parse(*text);
  const std::string dir = a.archive.url("/igra/data-y2d");
  EXPECT_EQ(r["schema"], "nimbo-obs.igra2-fetch.v1");
  EXPECT_EQ(r["status"], "READY");
  EXPECT_EQ(r["archive"], dir);
  EXPECT_EQ(r["out_dir"], a.out().string());
  ASSERT_EQ(r["files"].size(), 3u);
  const Json& real = r["files"][0];
  EXPECT_EQ(real["station_id"], "USM00070026");
  EXPECT_EQ(real["file"], kRealFile);
  EXPECT_EQ(real["url"], dir + "/" + kRealFile);
  EXPECT_EQ(real["path"], (a.out() / kRealFile).string());
  EXPECT_EQ(real["bytes"], a.real_bytes.size());
  EXPECT_EQ(real["sha256"], sl_nexrad::s3::hex_sha256(a.real_bytes));
  EXPECT_EQ(real["last_modified"], "2019-08-20T06:57:18");
  // The time depends on the clock, so only its form is checked: "2019-08-20T06:57:18" has 19
  // characters.
  EXPECT_EQ(real["fetched_at"].get<std::string>().size(), 19u);
  EXPECT_TRUE(real["wall_s"].is_number());
  EXPECT_TRUE(r["files"][1]["last_modified"].is_null());  // no header
  EXPECT_TRUE(r["files"][2]["last_modified"].is_null());  // not an HTTP date

  const Json& list = r["station_list"];
  EXPECT_EQ(list["url"], a.list_host.url(kListPath));
  EXPECT_EQ(list["path"], (a.out() / "igra2-station-list.txt").string());
  EXPECT_EQ(list["bytes"], kStationList.size());
  EXPECT_EQ(list["sha256"], sl_nexrad::s3::hex_sha256(kStationList));
  EXPECT_EQ(list["last_modified"], "2026-07-01T10:00:00");
  // Of the three lines in kStationList the one with -999.9 as its elevation counts as a station
  // without elevation.
  EXPECT_EQ(list["stations"], 2u);
  EXPECT_EQ(list["stations_without_elevation"], 1u);
  // The total includes the station list; 11 and 5 are the lengths of "second body" and "third".
  EXPECT_EQ(r["total_bytes"], a.real_bytes.size() + 11 + 5 + kStationList.size());
  EXPECT_TRUE(r["wall_s"].is_number());
}

TEST(Igra2Fetch, PausesBetweenStationFilesOnly) {
  Archive a;
  a.options.request_pause_ms = 40;
  ASSERT_TRUE(sl_igra2::cmd_fetch(a.options, a.endpoints));
  std::vector<sl_testing::RecordedRequest> files = a.archive.requests();
  // The index and three files, so entries 1 to 3 are the station files and there are two pauses
  // between them.
  ASSERT_EQ(files.size(), 4u);
  using std::chrono::milliseconds;
  // Only a lower bound can be tested, as the gap between arrivals also contains the time of the
  // request itself.
  EXPECT_GE(files[2].arrived - files[1].arrived, milliseconds(40));
  EXPECT_GE(files[3].arrived - files[2].arrived, milliseconds(40));

  // One file and a long pause: no wait before the first file nor before the
  // list. A wrong wait would show as a gap of the whole pause.
  Archive b;
  b.options.limit = 1;
  b.options.request_pause_ms = 5'000;
  auto text = sl_igra2::cmd_fetch(b.options, b.endpoints);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(Json::parse(*text)["files"].size(), 1u);
  std::vector<sl_testing::RecordedRequest> index_and_file = b.archive.requests();
  ASSERT_EQ(index_and_file.size(), 2u);  // the index and the first file in name order
  EXPECT_EQ(index_and_file[1].target, std::string("/igra/data-y2d/") + kRealFile);
  ASSERT_EQ(b.list_host.requests().size(), 1u);
  // Half the pause is the dividing line: a wrong wait would take at least 5000 ms, while a slow
  // machine still has 2500 ms to spare.
  EXPECT_LT(index_and_file[1].arrived - index_and_file[0].arrived, milliseconds(2'500));
  EXPECT_LT(b.list_host.requests()[0].arrived - index_and_file[1].arrived, milliseconds(2'500));
}

TEST(Igra2Fetch, LimitAboveTheListingFetchesAllAndOutIsCreated) {
  Archive a;
  // More than the three files listed; the limit is an upper bound and not a number that must be
  // reached.
  a.options.limit = 10;
  a.options.request_pause_ms = 0;
  // None of the three nested directories exists yet, so the fetch has to create the whole path.
  a.options.out = a.tmp / "a" / "b" / "c";
  auto text = sl_igra2::cmd_fetch(a.options, a.endpoints);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(Json::parse(*text)["files"].size(), 3u);
  EXPECT_TRUE(fs::is_regular_file(a.tmp / "a" / "b" / "c" / "fetch.json"));
}

TEST(Igra2Fetch, AFailingFileStopsWithoutARecord) {
  Archive a;
  // Replaces the route of the second file in name order, so one download has succeeded by the time
  // the error comes.
  a.archive.route("/igra/data-y2d/USM00072365-data.txt.zip", 503, "busy");
  sl_testing::spit(a.out() / "fetch.json", "old");
  auto text = sl_igra2::cmd_fetch(a.options, a.endpoints);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "GET " +
                                      a.archive.url("/igra/data-y2d/USM00072365-data.txt.zip") +
                                      " failed: http status: 503");
  EXPECT_TRUE(fs::exists(a.out() / kRealFile));
  EXPECT_FALSE(fs::exists(a.out() / "USM00072365-data.txt.zip"));
  EXPECT_EQ(sl_testing::slurp(a.out() / "fetch.json"), "old");  // an earlier record stays
  // The list is requested after the station files, so a failed file means that it is never asked
  // for.
  EXPECT_TRUE(a.list_host.requests().empty());
}

TEST(Igra2Fetch, APartialAnswerIsNotSavedAsTheFile) {
  Archive a;
  // 206 is a success status, so a check for failure alone would let it through. The body is bytes
  // 0 to 5 of 11, and saving it would leave a cut file under the full name.
  a.archive.route("/igra/data-y2d/USM00072365-data.txt.zip", 206, "second",
                  {{"Content-Range", "bytes 0-5/11"}});
  auto text = sl_igra2::cmd_fetch(a.options, a.endpoints);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "GET " +
                                      a.archive.url("/igra/data-y2d/USM00072365-data.txt.zip") +
                                      " answered HTTP 206 to a request for the whole body");
  EXPECT_FALSE(fs::exists(a.out() / "USM00072365-data.txt.zip"));
  EXPECT_FALSE(fs::exists(a.out() / "fetch.json"));
}

TEST(Igra2Fetch, StationListFailures) {
  struct Case {
    int status;
    std::string body;
    std::string message;  // {list} stands for the station list URL
  };
  // Three ways for the list to be unusable: an error status, an empty body, and a body that
  // arrives but holds no elevation.
  const std::vector<Case> cases = {
      {404, "gone",
       "the station list did not arrive (GET {list} failed: http status: 404); the "
       "surface levels need it"},
      {200, "",
       "the station list did not arrive ({list} answered with an empty body); the "
       "surface levels need it"},
      {200, "USM00070026  71.2889 -156.7814 -999.9 AK BARROW\n",
       "{list} parsed to no station with an elevation; the layout this reader knows is ID 1-11, "
       "LAT 13-20, LON 22-30, ELEV 32-37"},
  };
  for (const Case& c : cases) {
    // A fresh archive for each case keeps the files of one case from satisfying or spoiling the
    // checks of the next.
    Archive a;
    a.list_host.route(kListPath, c.status, c.body);
    auto text = sl_igra2::cmd_fetch(a.options, a.endpoints);
    ASSERT_FALSE(text);
    std::string message = c.message;
    // The server's URL is known only at run time, so it is put in place of the 6 characters of
    // "{list}".
    message.replace(message.find("{list}"), 6, a.list_host.url(kListPath));
    EXPECT_EQ(text.error().message, message);
    // This is the last station file in name order, so its presence shows that the downloads were
    // finished before the list failed.
    EXPECT_TRUE(fs::exists(a.out() / "USM00072520-data.txt"));  // the station files stay
    // Holds for the third case too: a list that arrived but cannot be used is not saved.
    EXPECT_FALSE(fs::exists(a.out() / "igra2-station-list.txt"));
    EXPECT_FALSE(fs::exists(a.out() / "fetch.json"));
  }
}

TEST(Igra2Fetch, StationListWithInvalidUtf8IsKeptAsReceived) {
  Archive a;
  // The bytes FF and FE never occur in UTF-8. The file, its size and its digest must reflect what
  // was received, not a repaired text.
  const std::string body = kStationList + "\xFF\xFE broken\n";
  a.list_host.route(kListPath, 200, body);
  auto text = sl_igra2::cmd_fetch(a.options, a.endpoints);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(sl_testing::slurp(a.out() / "igra2-station-list.txt"), body);
  Json list = Json::parse(*text)["station_list"];
  EXPECT_EQ(list["bytes"], body.size());
  EXPECT_EQ(list["sha256"], sl_nexrad::s3::hex_sha256(body));
  // The broken line adds no station, and the two usable ones are still found.
  EXPECT_EQ(list["stations"], 2u);
}

TEST(Igra2Fetch, OutRequiredAndCreatable) {
  Archive a;
  sl_igra2::Options no_out = a.options;
  no_out.out.reset();
  EXPECT_EQ(sl_igra2::cmd_fetch(no_out, a.endpoints).error().message, "--out DIR is required");

  sl_testing::spit(a.tmp / "plain", "x");
  sl_igra2::Options blocked = a.options;
  // The parent is a plain file, so creating the directory fails with "Not a directory", unlike the
  // case below where the path itself is taken.
  blocked.out = a.tmp / "plain" / "sub";
  EXPECT_EQ(
      sl_igra2::cmd_fetch(blocked, a.endpoints).error().message,
      "cannot create " + (a.tmp / "plain" / "sub").string() + ": Not a directory (os error 20)");
  // The path itself an existing file: mkdir's own failure.
  blocked.out = a.tmp / "plain";
  EXPECT_EQ(sl_igra2::cmd_fetch(blocked, a.endpoints).error().message,
            "cannot create " + (a.tmp / "plain").string() + ": File exists (os error 17)");
  // Up to here each call failed on --out alone, before anything was sent to the archive.
  EXPECT_TRUE(a.archive.requests().empty());
  // A record that cannot be written is named, after every download.
  sl_testing::spit(a.out() / "fetch.json" / "in the way", "x");
  // A directory with a file in it stands where the record should go, so the write fails although
  // the downloads succeeded.
  EXPECT_EQ(sl_igra2::cmd_fetch(a.options, a.endpoints).error().message,
            (a.out() / "fetch.json").string() +
                ": cannot write the fetch record: Is a directory (os error 21)");
}

TEST(Igra2Fetch, UserinfoStaysOutOfTheRecordAndMessages) {
  Archive a;
  // The scheme is cut off so that the user name and password can be set between it and the host.
  const std::string host = a.archive.base_url().substr(std::string("http://").size());
  a.options.archive = "http://user:secret@" + host + "/igra";
  auto text = sl_igra2::cmd_fetch(a.options, a.endpoints);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->find("secret"), std::string::npos) << *text;
  // The recorded URL equals the one without credentials, so they are removed and not just masked.
  EXPECT_EQ(Json::parse(*text)["files"][0]["url"], a.archive.url("/igra/data-y2d/") + kRealFile);

  Archive b;
  b.options.archive = "http://user:secret@" + b.archive.base_url().substr(7) + "/igra";
  // The failure message names the requested URL, which is the other place where the credentials
  // could show up.
  b.archive.route("/igra/data-y2d/USM00072520-data.txt", 500, "");
  auto failed = sl_igra2::cmd_fetch(b.options, b.endpoints);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.find("secret"), std::string::npos) << failed.error().message;
}
