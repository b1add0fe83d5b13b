// sl_ndbc fetch against a loopback archive: the real binary end to end, then
// the failure rules in-process.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "archive_fixture.hpp"
#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_testing/json.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using ndbc_test::run_ndbc;

// Tests compare this whole list, so an extra, missing or reordered request fails them.
std::vector<std::string> targets(const sl_testing::HttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.target);
  return out;
}

TEST(NdbcFetch, RealBinaryFetchesTheArchiveAndRecordsTheMissingPlatform) {
  // Proxy variables inherited from the environment could send the loopback requests elsewhere.
  sl_testing::clear_proxy_env();
  sl_testing::HttpServer server;
  ndbc_test::serve_archive(server);
  server.start();
  sl_testing::TempDir tmp;
  const fs::path out = tmp / "out";
  // The archive is given with three trailing slashes; the request targets and the recorded archive
  // below show that they are trimmed to /data. The output directory does not exist yet, so the
  // command has to create it.
  sl_testing::RunResult r = run_ndbc({"fetch", "--archive", server.url("/data///"), "--out",
                                      out.string(), "--request-pause-ms", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, sl_testing::slurp(out / "fetch.json"));
  // The station table comes first, then the index, then the platforms in index order. The index
  // also links a .spec file, a sort link and the parent directory, and none of these may be
  // requested.
  EXPECT_EQ(targets(server),
            (std::vector<std::string>{"/data/stations/station_table.txt", "/data/realtime2/",
                                      "/data/realtime2/41002.txt", "/data/realtime2/41009.txt"}));

  const std::string body = ndbc_test::platform_41002();
  EXPECT_EQ(sl_testing::slurp(out / "realtime2" / "41002.txt"), body);
  EXPECT_EQ(sl_testing::slurp(out / "station_table.txt"), ndbc_test::kStationTable);
  // A platform answered with 404 is listed as missing and leaves no file behind, not even an empty
  // one.
  EXPECT_FALSE(fs::exists(out / "realtime2" / "41009.txt"));

  // This type sorts object members by key, so it serves for checking values only; the key order
  // needs the ordered parse further down.
  const json record = json::parse(r.out);
  EXPECT_EQ(record["schema"], "nimbo-obs.ndbc-fetch.v1");
  EXPECT_EQ(record["status"], "READY");
  EXPECT_EQ(record["archive"], server.url("/data"));
  EXPECT_EQ(record["out_dir"], out.string());
  EXPECT_EQ(record["missing"], json::array({"41009.txt"}));
  // Must be an assertion, because the next line indexes the first element.
  ASSERT_EQ(record["files"].size(), 1u);
  const json& file = record["files"][0];
  EXPECT_EQ(file["name"], "41002.txt");
  EXPECT_EQ(file["url"], server.url("/data/realtime2/41002.txt"));
  EXPECT_EQ(file["path"], (out / "realtime2" / "41002.txt").string());
  EXPECT_EQ(file["bytes"], body.size());
  EXPECT_EQ(file["sha256"], sl_nexrad::s3::hex_sha256(body));
  EXPECT_EQ(file["last_modified"], "2018-08-01T15:27:41");
  EXPECT_EQ(record["station_table"]["name"], "station_table.txt");
  // The total includes the station table but not the index page, which is read and not kept.
  EXPECT_EQ(record["total_bytes"], body.size() + ndbc_test::kStationTable.size());
  // The printed keys keep the record's own order.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(sl_testing::keys_of(ordered),
            (std::vector<std::string>{"schema", "status", "archive", "out_dir", "station_table",
                                      "files", "missing", "total_bytes", "wall_s"}));
  EXPECT_EQ(sl_testing::keys_of(ordered["files"][0]),
            (std::vector<std::string>{"name", "url", "path", "bytes", "sha256", "last_modified",
                                      "fetched_at", "wall_s"}));
}

// The program loads libcurl only for its first request: with a libcurl.so.4
// that cannot be loaded first in the search path, it still starts and
// answers, and its fetch fails in one line, having sent nothing.
TEST(NdbcFetch, RealBinaryWithoutAUsableLibcurlStartsAndItsFetchFailsInOneLine) {
  sl_testing::clear_proxy_env();
  sl_testing::HttpServer server;
  ndbc_test::serve_archive(server);
  server.start();
  sl_testing::TempDir tmp;
  const fs::path fake = tmp / "lib" / "libcurl.so.4";
  // The loader needs enough bytes for a full ELF header before it can call it invalid; a shorter
  // file would fail with a different message than the one expected below.
  sl_testing::spit(fake, std::string(256, 'x'));
  const std::string search = "LD_LIBRARY_PATH=" + fake.parent_path().string();
  const std::string program = sl_testing::program("sl-obs/bin/ndbc/sl_ndbc").string();

  // Going through env sets the search path for the child alone, so the test process and the plain
  // run compared below keep theirs.
  sl_testing::RunResult version = sl_testing::run({"/usr/bin/env", search, program, "--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, run_ndbc({"--version"}).out);

  sl_testing::RunResult r = sl_testing::run({"/usr/bin/env", search, program, "fetch", "--archive",
                                             server.url("/data"), "--out", (tmp / "out").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "sl_ndbc: GET " + server.url("/data/stations/station_table.txt") +
                       " failed: cannot load libcurl.so.4: " + fake.string() +
                       ": invalid ELF header\n");
  // The error names the first URL, yet nothing may have reached the server: the load failure comes
  // before any connection.
  EXPECT_TRUE(server.requests().empty());
}

// In-process runs against a server the case scripts.
struct FetchRun {
  sl_testing::HttpServer server;
  sl_testing::TempDir tmp;
  sl_ndbc::Options options;

  // Only the station table is routed here, and without a Last-Modified header. A test that reads
  // the index or expects a platform file has to add that route itself, which also works after the
  // server has started.
  FetchRun() {
    sl_testing::clear_proxy_env();
    server.route("/data/stations/station_table.txt", 200, ndbc_test::kStationTable);
    server.start();
    options.archive = server.url("/data");
    options.out = (tmp / "out").string();
    // Without this each test would wait out the default pause between requests.
    options.request_pause_ms = 0;
  }
  sl_ndbc::Result<std::string> fetch() { return sl_ndbc::cmd_fetch(options, {}); }
};

TEST(NdbcFetch, StationsSkipTheIndexAndKeepRepeats) {
  FetchRun run;
  // The control character at the end spoils an otherwise good date. The file is still accepted and
  // its time is recorded as null, as it is for the station table, which has no such header.
  run.server.route("/data/realtime2/BURL1.txt", 200, "#YY MM DD hh mm\n",
                   {{"last-modified", "Wed, 01 Aug 2018 15:27:41 GMT\x01"}});
  run.options.stations = {"BURL1", "BURL1"};
  auto text = run.fetch();
  ASSERT_TRUE(text) << text.error().message;
  const json record = json::parse(*text);
  // The repeated station is downloaded and recorded twice; the options are set directly here, so
  // this shows that the fetch itself removes no duplicates.
  EXPECT_EQ(record["files"].size(), 2u);
  EXPECT_TRUE(record["files"][0]["last_modified"].is_null());
  EXPECT_TRUE(record["station_table"]["last_modified"].is_null());
  EXPECT_EQ(targets(run.server),
            (std::vector<std::string>{"/data/stations/station_table.txt",
                                      "/data/realtime2/BURL1.txt", "/data/realtime2/BURL1.txt"}));
}

// A limit of zero is not the same as skipping the index: two requests are made, for the table and
// the index, and both lists come out as empty arrays rather than null.
TEST(NdbcFetch, LimitZeroStillReadsTheIndex) {
  FetchRun run;
  run.server.route("/data/realtime2/", 200, ndbc_test::kIndex);
  run.options.limit = 0;
  auto text = run.fetch();
  ASSERT_TRUE(text) << text.error().message;
  const json record = json::parse(*text);
  EXPECT_EQ(record["files"], json::array());
  EXPECT_EQ(record["missing"], json::array());
  EXPECT_EQ(record["total_bytes"], ndbc_test::kStationTable.size());
  EXPECT_EQ(run.server.requests().size(), 2u);
}

// A 404 is forgiven for a platform file only. The same status for the station table, another error
// status for a platform, or an empty body with status 200 ends the command without a record.
TEST(NdbcFetch, FailuresOtherThanAMissingPlatformEndTheCommand) {
  struct Case {
    std::string_view what;
    int table_status;
    int platform_status;
    std::string platform_body;
    std::string message;  // after the URL
  };
  const Case cases[] = {
      {"station table 404", 404, 200, "x", " failed: http status: 404"},
      {"platform 500", 200, 500, "x", " failed: http status: 500"},
      {"platform 403", 200, 403, "x", " failed: http status: 403"},
      {"platform empty", 200, 200, "", " answered with an empty body"},
  };
  for (const Case& c : cases) {
    // A fresh server and directory for each case, so no route or output left by an earlier one can
    // affect the check for fetch.json.
    FetchRun run;
    // Replaces the route the constructor set for the same target.
    run.server.route("/data/stations/station_table.txt", c.table_status, ndbc_test::kStationTable);
    run.server.route("/data/realtime2/A1.txt", c.platform_status, c.platform_body);
    run.options.stations = {"A1"};
    auto text = run.fetch();
    ASSERT_FALSE(text) << c.what;
    const std::string url = run.server.url(
        c.table_status == 404 ? "/data/stations/station_table.txt" : "/data/realtime2/A1.txt");
    // The empty-body message starts with the URL itself, while HTTP failures put GET before it.
    const std::string expected =
        c.platform_body.empty() ? url + c.message : "GET " + url + c.message;
    EXPECT_EQ(text.error().message, expected) << c.what;
    EXPECT_FALSE(fs::exists(run.tmp / "out" / "fetch.json")) << c.what;
  }
}

// The page has a link, but none to a platform file. That is an error here, unlike the empty result
// that a limit of zero gives with a usable index.
TEST(NdbcFetch, IndexWithoutPlatformFiles) {
  FetchRun run;
  run.server.route("/data/realtime2/", 200, "<a href=\"../\">up</a>");
  auto text = run.fetch();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, run.server.url("/data/realtime2/") +
                                      ": the realtime2 index names no platform file; the layout "
                                      "changed");
}

// A1 has no route and so answers 404. Requests 0, 1 and 2 are the station table, A1 and B1, so the
// measured gap is the one after the missing platform. Only a lower bound is checked, so a slow
// machine cannot fail it.
TEST(NdbcFetch, MissingPlatformStillWaitsForThePause) {
  FetchRun run;
  run.server.route("/data/realtime2/B1.txt", 200, "x");
  run.options.stations = {"A1", "B1"};
  run.options.request_pause_ms = 60;
  auto text = run.fetch();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(json::parse(*text)["missing"], json::array({"A1.txt"}));
  const auto requests = run.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_GE(requests[2].arrived - requests[1].arrived, std::chrono::milliseconds(60));
}

TEST(NdbcFetch, UserinfoNeverReachesTheRecordOrMessages) {
  FetchRun run;
  const std::string plain = run.server.url("/data");
  // Puts the user and password between the scheme and the host of the server's own URL, so the
  // requests still reach it.
  run.options.archive = "http://user:secret@" + plain.substr(std::string("http://").size());
  run.options.stations = {"A1"};
  run.server.route("/data/realtime2/A1.txt", 500, "x");
  auto failed = run.fetch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.find("secret"), std::string::npos) << failed.error().message;

  // The same run is repeated with a good answer, because the error message and the record are
  // separate outputs and each could carry the password.
  run.server.route("/data/realtime2/A1.txt", 200, "x");
  auto text = run.fetch();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->find("secret"), std::string::npos);
  EXPECT_EQ(json::parse(*text)["archive"], plain);
}

TEST(NdbcFetch, OutMustBeGivenAndCreatable) {
  FetchRun run;
  run.options.out.reset();
  // Calling fetch twice is harmless, as a missing output directory is refused before the first
  // request.
  ASSERT_FALSE(run.fetch());
  EXPECT_EQ(run.fetch().error().message, "--out DIR is required");
  EXPECT_TRUE(run.server.requests().empty());
  // A regular file stands where the output directory should go, so creating the directory must
  // fail.
  sl_testing::spit(run.tmp / "file", "x");
  run.options.out = (run.tmp / "file").string();
  auto text = run.fetch();
  ASSERT_FALSE(text);
  // Searching back from position 0 makes this a prefix test; the system's own error text after it
  // is left open.
  EXPECT_EQ(text.error().message.rfind("cannot create " + *run.options.out + ": ", 0), 0u)
      << text.error().message;
  // A record that cannot be written is named, after every download.
  run.options.out = (run.tmp / "out").string();
  run.options.stations = {"BURL1"};
  run.server.route("/data/realtime2/BURL1.txt", 200, "#YY MM DD hh mm\n");
  // Putting a file below fetch.json makes that path a directory, so the downloads succeed and only
  // the final write of the record fails.
  sl_testing::spit(run.tmp / "out" / "fetch.json" / "in the way", "x");
  text = run.fetch();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, (run.tmp / "out" / "fetch.json").string() +
                                      ": cannot write the fetch record: Is a directory (os error "
                                      "21)");
}

}  // namespace
