// cdaac-fetch against a loopback archive: HEAD and GET of the daily
// tarballs, the cache with its sidecars, and the failures that end a run.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_testing/child.hpp"
#include "sl_testing/http_server.hpp"
#include "sl_testing/json.hpp"
#include "sl_testing/raw_server.hpp"
#include "sl_testing/support.hpp"
#include "sl_testing/tar_builder.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using sl_testing::ChildEnd;

namespace {

constexpr const char* kDay1 = "/gnss-ro/cosmic2/nrt/level2/2026/244/atmPrf_nrt_2026_244.tar.gz";
constexpr const char* kDay2 = "/gnss-ro/cosmic2/nrt/level2/2026/245/atmPrf_nrt_2026_245.tar.gz";
constexpr const char* kPaz1 = "/gnss-ro/paz/nrt/level2/2026/244/atmPrf_nrt_2026_244.tar.gz";
constexpr const char* kPaz2 = "/gnss-ro/paz/nrt/level2/2026/245/atmPrf_nrt_2026_245.tar.gz";

int gets(const sl_testing::HttpServer& server) {
  int n = 0;
  for (const auto& r : server.requests()) n += r.method == "GET";
  return n;
}

class Cdaac : public ::testing::Test {
 protected:
  void SetUp() override { sl_testing::clear_proxy_env(); }

  sl_gnssro::Options options(std::string start, std::string end,
                             std::vector<std::string> missions = {"cosmic2"}) const {
    sl_gnssro::Options o;
    o.start = std::move(start);
    o.end = std::move(end);
    o.cache = cache().string();
    o.mission_list = std::move(missions);
    return o;
  }
  fs::path cache() const { return tmp.path() / "cache"; }
  fs::path cached(const std::string& mission, const std::string& name) const {
    return cache() / "cdaac" / mission / name;
  }
  sl_obs::Endpoints endpoints(const std::string& base) const {
    sl_obs::Endpoints e;
    e.cdaac_base = base;
    return e;
  }
  ordered_json run_ok(const sl_gnssro::Options& o, const std::string& base) const {
    auto text = sl_gnssro::cmd_cdaac_fetch(o, endpoints(base));
    EXPECT_TRUE(text.has_value()) << text.error().message;
    return text ? ordered_json::parse(*text) : ordered_json();
  }

  sl_testing::TempDir tmp;
};

TEST_F(Cdaac, EveryDayMissingIsAnEmptyRecord) {
  sl_testing::HttpServer server;
  server.start();
  const std::string base =
      "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/gnss-ro";
  const ordered_json r = run_ok(options("2026-12-31", "2027-01-01"), base);
  EXPECT_EQ(sl_testing::keys_of(r),
            (std::vector<std::string>{"schema", "status", "base", "product", "missions",
                                      "cache_dir", "files", "missing", "total_bytes", "cache_hits",
                                      "latency_behind_real_time_s", "latency_basis", "wall_s"}));
  EXPECT_EQ(r["schema"], "nimbo-obs.gnssro-cdaac-fetch.v1");
  EXPECT_EQ(r["status"], "EMPTY");
  EXPECT_EQ(r["base"], server.url("/gnss-ro"));  // userinfo removed
  EXPECT_EQ(r["product"], "atmPrf");
  EXPECT_EQ(r["missions"], ordered_json::array({"cosmic2"}));
  EXPECT_EQ(r["files"], ordered_json::array());
  // Day of year across the year end: 365, then 001 of the next year.
  EXPECT_EQ(r["missing"],
            ordered_json::array(
                {server.url("/gnss-ro/cosmic2/nrt/level2/2026/365/atmPrf_nrt_2026_365.tar.gz"),
                 server.url("/gnss-ro/cosmic2/nrt/level2/2027/001/atmPrf_nrt_2027_001.tar.gz")}));
  EXPECT_EQ(r["total_bytes"], 0);
  EXPECT_EQ(r["cache_hits"], 0);
  EXPECT_TRUE(r["latency_behind_real_time_s"].is_null());
  EXPECT_EQ(r["latency_basis"],
            "the daily tarball's Last-Modified minus the end of the day it covers (its first "
            "occultation waits a day longer)");
  EXPECT_EQ(gets(server), 0);
}

TEST_F(Cdaac, DownloadsMissionsOuterDaysInnerThenReusesTheCache) {
  sl_testing::HttpServer server;
  server.route(kDay1, 200, "tarball one", {{"Last-Modified", "Wed, 02 Sep 2026 06:00:00 GMT"}});
  server.route(kDay2, 200, "tarball two!", {{"Last-Modified", "Wed, 02 Sep 2026 23:59:30 GMT"}});
  server.route(kPaz1, 200, "paz", {{"Last-Modified", "not a date"}});
  server.start();
  const auto o = options("2026-09-01", "2026-09-02", {"cosmic2", "paz"});
  ordered_json r = run_ok(o, server.url("/gnss-ro"));
  EXPECT_EQ(r["status"], "READY");
  ASSERT_EQ(r["files"].size(), 3u);
  const ordered_json first = r["files"][0];
  EXPECT_EQ(
      sl_testing::keys_of(first),
      (std::vector<std::string>{"mission", "day", "url", "path", "bytes", "sha256", "last_modified",
                                "fetched_at", "cache_hit", "latency_behind_day_end_s"}));
  EXPECT_EQ(first["mission"], "cosmic2");
  EXPECT_EQ(first["day"], "2026-09-01");
  EXPECT_EQ(first["url"], server.url(kDay1));
  const fs::path file1 = cached("cosmic2", "atmPrf_nrt_2026_244.tar.gz");
  EXPECT_EQ(first["path"], fs::canonical(file1).string());
  EXPECT_EQ(first["bytes"], 11);
  EXPECT_EQ(first["sha256"], sl_nexrad::s3::hex_sha256("tarball one"));
  EXPECT_EQ(first["last_modified"], "2026-09-02T06:00:00");
  EXPECT_EQ(first["cache_hit"], false);
  EXPECT_EQ(first["latency_behind_day_end_s"], 21600);
  EXPECT_EQ(r["files"][1]["day"], "2026-09-02");
  EXPECT_EQ(r["files"][1]["latency_behind_day_end_s"], -30);
  EXPECT_EQ(r["files"][2]["mission"], "paz");
  EXPECT_TRUE(r["files"][2]["last_modified"].is_null());
  EXPECT_TRUE(r["files"][2]["latency_behind_day_end_s"].is_null());
  EXPECT_EQ(r["missing"], ordered_json::array({server.url(kPaz2)}));
  EXPECT_EQ(r["missions"], ordered_json::array({"cosmic2", "paz"}));
  EXPECT_EQ(r["total_bytes"], 11 + 12 + 3);
  EXPECT_EQ(r["latency_behind_real_time_s"], 21600);
  EXPECT_EQ(r["cache_dir"], fs::canonical(cache()).string());

  // The sidecar agrees with sha256sum and no partial file is left.
  EXPECT_EQ(sl_testing::slurp(sl_gnssro::sibling(file1, ".sha256")),
            first["sha256"].get<std::string>() + "\n");
  const auto sum = sl_testing::run({"/usr/bin/sha256sum", file1.string()});
  EXPECT_EQ(sum.out.substr(0, 64), first["sha256"].get<std::string>());
  EXPECT_FALSE(fs::exists(sl_gnssro::sibling(file1, ".partial")));
  EXPECT_EQ(gets(server), 3);

  r = run_ok(o, server.url("/gnss-ro"));
  EXPECT_EQ(r["cache_hits"], 3);
  EXPECT_EQ(r["files"][0]["cache_hit"], true);
  EXPECT_EQ(r["files"][0]["sha256"], first["sha256"]);
  EXPECT_EQ(r["files"][0]["latency_behind_day_end_s"], 21600);
  EXPECT_EQ(gets(server), 3);
}

TEST_F(Cdaac, OnlyAUsableSidecarAndTheStatedSizeMakeACacheHit) {
  sl_testing::HttpServer server;
  server.route(kDay1, 200, "tarball one");
  server.start();
  const auto o = options("2026-09-01", "2026-09-01");
  run_ok(o, server.url("/gnss-ro"));
  const fs::path file = cached("cosmic2", "atmPrf_nrt_2026_244.tar.gz");
  const fs::path sidecar = sl_gnssro::sibling(file, ".sha256");
  const std::string digest = sl_nexrad::s3::hex_sha256("tarball one");
  const std::string other(64, 'a');
  struct Case {
    std::string sidecar;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"  " + other + " \n", true},          // 64 digits with white space: taken as written
      {other.substr(1) + "\n", false},       // 63
      {other + "a\n", false},                // 65
      {std::string(64, 'A') + "\n", false},  // upper case is no digest for a table
      {std::string(64, 'z') + "\n", false},  // nor are other letters
  };
  int expected_gets = 1;
  for (const Case& c : cases) {
    sl_testing::spit(sidecar, c.sidecar);
    const ordered_json r = run_ok(o, server.url("/gnss-ro"));
    ASSERT_EQ(r["files"].size(), 1u);
    EXPECT_EQ(r["files"][0]["cache_hit"], c.hit) << c.sidecar;
    expected_gets += c.hit ? 0 : 1;
    EXPECT_EQ(gets(server), expected_gets) << c.sidecar;
    EXPECT_EQ(r["files"][0]["sha256"], c.hit ? other : digest);
    EXPECT_EQ(sl_testing::slurp(sidecar), c.hit ? c.sidecar : digest + "\n");
  }
  // A cached file of another size is downloaded again and its sidecar rewritten.
  sl_testing::spit(file, "tarball");
  sl_testing::spit(sidecar, other + "\n");
  ordered_json r = run_ok(o, server.url("/gnss-ro"));
  EXPECT_EQ(r["files"][0]["cache_hit"], false);
  EXPECT_EQ(sl_testing::slurp(file), "tarball one");
  EXPECT_EQ(sl_testing::slurp(sidecar), digest + "\n");
  // A cache entry that is no regular file never counts as cached.
  fs::remove(file);
  fs::create_directory(file);
  auto failed = sl_gnssro::cmd_cdaac_fetch(o, endpoints(server.url("/gnss-ro")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("cannot place"), std::string::npos)
      << failed.error().message;
}

TEST_F(Cdaac, AHeadFailureEndsTheRunAndKeepsEarlierTarballs) {
  sl_testing::HttpServer server;
  server.route(kDay1, 200, "tarball one");
  server.route(kDay2, 500, "boom");
  server.start();
  auto r = sl_gnssro::cmd_cdaac_fetch(options("2026-09-01", "2026-09-02"),
                                      endpoints(server.url("/gnss-ro")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "HEAD " + server.url(kDay2) + ": http status: 500");
  const fs::path file = cached("cosmic2", "atmPrf_nrt_2026_244.tar.gz");
  EXPECT_EQ(sl_testing::slurp(file), "tarball one");
  const ordered_json again = run_ok(options("2026-09-01", "2026-09-01"), server.url("/gnss-ro"));
  EXPECT_EQ(again["files"][0]["cache_hit"], true);
}

TEST_F(Cdaac, WithoutAStatedLengthEveryRunDownloads) {
  const std::string gz = sl_testing::gzip_bytes(sl_testing::tar_bytes({{"a.nc", "no length"}}));
  sl_testing::RawServer server({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + gz, false});
  const auto o = options("2026-09-01", "2026-09-01");
  for (int run = 0; run < 2; ++run) {
    const ordered_json r = run_ok(o, server.url("/gnss-ro"));
    ASSERT_EQ(r["files"].size(), 1u);
    EXPECT_EQ(r["files"][0]["cache_hit"], false);
    EXPECT_EQ(r["files"][0]["bytes"], gz.size());
    EXPECT_EQ(r["files"][0]["sha256"], sl_nexrad::s3::hex_sha256(gz));
  }
  EXPECT_EQ(server.connections(), 4);  // HEAD and GET, twice
}

TEST_F(Cdaac, WithoutAStatedLengthOnlyAWholeGzipStreamOfAWholeArchiveIsPlaced) {
  // A body without a stated length ends where the connection does; only a
  // gzip stream whose every member checks out (trailer CRC-32 and length)
  // and whose tar archive ends with its end blocks shows it arrived whole.
  // Anything else leaves the cache as it was.
  const std::string first = "atmPrf_C2E1.2026.244.00.01.G01_0001.0001_nc";
  const std::string tar = sl_testing::tar_bytes(
      {{first, std::string(3000, 'a')}, {"atmPrf_C2E1.2026.244.00.02.G02_0001.0001_nc", "b"}});
  const std::size_t first_member = 512 + 3072;  // its header, its data and padding
  const std::string whole = sl_testing::gzip_bytes(tar);
  // Compressed in two gzip members that meet where the first tar member ends.
  const std::string head_part = sl_testing::gzip_bytes(tar.substr(0, first_member));
  const std::string two = head_part + sl_testing::gzip_bytes(tar.substr(first_member));
  auto flipped = [&](std::size_t from_end) {
    std::string bad = whole;
    bad[bad.size() - from_end] = static_cast<char>(bad[bad.size() - from_end] ^ 1);
    return bad;
  };
  auto chunked = [](std::string_view body) {
    std::ostringstream hex;
    hex << std::hex << body.size();
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" +
           std::string(body) + "\r\n0\r\n\r\n";
  };
  auto closing = [](std::string_view body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(body);
  };
  const std::string no_gzip = "is no whole gzip stream (";
  const std::string no_tar = "is no whole tar archive (";
  const std::string no_end = no_tar + "the tar stream ends before its two end-of-archive blocks";
  struct Case {
    std::string name;
    std::string reply;
    std::string placed;  // the body expected in the cache ...
    std::string why;     // ... or, when set, the refusal after the cache file's name
  };
  const std::vector<Case> cases = {
      {"two whole members", chunked(two), two, ""},
      {"two whole members, closed after them", closing(two), two, ""},
      {"one whole member, closed after it", closing(whole), whole, ""},
      {"two members, closed where they meet", closing(head_part), "", no_end},
      {"two members, chunked, ending where they meet", chunked(head_part), "", no_end},
      {"a whole gzip member cut inside a tar member",
       closing(sl_testing::gzip_bytes(tar.substr(0, 2000))), "",
       no_tar + "member \"" + first + "\" is cut short by the end of the stream"},
      {"a whole gzip member cut between the end blocks",
       closing(sl_testing::gzip_bytes(tar.substr(0, tar.size() - 512))), "", no_end},
      {"a whole gzip member that is no tar archive",
       closing(sl_testing::gzip_bytes(std::string(4000, 't'))), "",
       no_tar + "a tar header's checksum field is not octal"},
      {"chunked, ends cleanly halfway", chunked(whole.substr(0, whole.size() / 2)), "",
       no_gzip + "corrupt gzip data: the body ends inside a gzip member"},
      {"closed halfway", closing(whole.substr(0, whole.size() / 2)), "",
       no_gzip + "corrupt gzip data: the body ends inside a gzip member"},
      {"CRC-32 wrong", chunked(flipped(8)), "",
       no_gzip + "corrupt gzip data: incorrect data check"},
      {"length wrong", chunked(flipped(4)), "",
       no_gzip + "corrupt gzip data: incorrect length check"},
      {"garbage after a member", chunked(whole + "junk"), "",
       no_gzip + "corrupt gzip data: incorrect header check"},
      {"not gzip", chunked("plain tar bytes"), "",
       no_gzip + "corrupt gzip data: incorrect header check"},
      {"empty", closing(""), "", no_gzip + "the body holds no gzip member"},
  };
  const auto o = options("2026-09-01", "2026-09-01");
  const fs::path file = cached("cosmic2", "atmPrf_nrt_2026_244.tar.gz");
  const fs::path sidecar = sl_gnssro::sibling(file, ".sha256");
  for (const Case& c : cases) {
    sl_testing::spit(file, "old tarball");
    sl_testing::spit(sidecar, std::string(64, 'a') + "\n");
    sl_testing::RawServer server({c.reply, false});
    auto r = sl_gnssro::cmd_cdaac_fetch(o, endpoints(server.url("/gnss-ro")));
    EXPECT_FALSE(fs::exists(sl_gnssro::sibling(file, ".partial"))) << c.name;
    if (c.why.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(sl_testing::slurp(file), c.placed) << c.name;
      EXPECT_EQ(sl_testing::slurp(sidecar), sl_nexrad::s3::hex_sha256(c.placed) + "\n") << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, server.url(kDay1) + ": the body for " + file.string() + " " +
                                     c.why + "); the partial file was removed")
        << c.name;
    EXPECT_EQ(sl_testing::slurp(file), "old tarball") << c.name;
    EXPECT_EQ(sl_testing::slurp(sidecar), std::string(64, 'a') + "\n") << c.name;
  }
}

TEST_F(Cdaac, TarballsAreFetchedAsPublished) {
  // A server that names a gzip content encoding for the tarball anyway:
  // nothing asked for it, and the bytes are kept as they came, so the
  // stated length, the digest and the table's reader all see the tarball.
  const std::string gz = sl_testing::gzip_bytes(std::string(10240, '\0'));
  sl_testing::HttpServer server;
  server.route(kDay1, 200, gz, {{"Content-Encoding", "gzip"}});
  server.start();
  const ordered_json r = run_ok(options("2026-09-01", "2026-09-01"), server.url("/gnss-ro"));
  ASSERT_EQ(r["files"].size(), 1u);
  EXPECT_EQ(r["files"][0]["bytes"], gz.size());
  EXPECT_EQ(r["files"][0]["sha256"], sl_nexrad::s3::hex_sha256(gz));
  EXPECT_EQ(sl_testing::slurp(cached("cosmic2", "atmPrf_nrt_2026_244.tar.gz")), gz);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests)
    EXPECT_FALSE(request.header("accept-encoding")) << request.method;
}

TEST_F(Cdaac, BodiesOfTheWrongLengthLeaveNothingCachedAndTheNextRunDownloads) {
  const auto o = options("2026-09-01", "2026-09-01");
  const fs::path file = cached("cosmic2", "atmPrf_nrt_2026_244.tar.gz");
  const fs::path sidecar = sl_gnssro::sibling(file, ".sha256");
  const fs::path partial = sl_gnssro::sibling(file, ".partial");
  {
    // The HEAD states 4 bytes; the GET brings 10.
    sl_testing::HttpServer server;
    server.route(kDay1, 200, "0123456789", {{"Content-Length", "4"}});
    server.start();
    auto r = sl_gnssro::cmd_cdaac_fetch(o, endpoints(server.url("/gnss-ro")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              server.url(kDay1) + ": downloaded 10 bytes where the server stated 4");
  }
  {
    // The answer is cut short of its stated length.
    sl_testing::RawServer server(sl_testing::short_body(20, "0123456789"));
    auto r = sl_gnssro::cmd_cdaac_fetch(o, endpoints(server.url("/gnss-ro")));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("reading " + server.url(kDay1).substr(0) + ": "))
        << r.error().message;
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(sidecar));
  EXPECT_FALSE(fs::exists(partial));

  sl_testing::HttpServer server;
  server.route(kDay1, 200, "0123456789");
  server.start();
  const ordered_json r = run_ok(o, server.url("/gnss-ro"));
  EXPECT_EQ(r["files"][0]["cache_hit"], false);
  EXPECT_EQ(sl_testing::slurp(file), "0123456789");
}

TEST_F(Cdaac, ALeftoverPartialFileIsReplacedNotFollowed) {
  sl_testing::HttpServer server;
  server.route(kDay1, 200, "tarball one");
  server.start();
  const fs::path file = cached("cosmic2", "atmPrf_nrt_2026_244.tar.gz");
  const fs::path outside = tmp / "outside.txt";
  sl_testing::spit(outside, "keep me");
  fs::create_directories(file.parent_path());
  fs::create_symlink(outside, sl_gnssro::sibling(file, ".partial"));
  run_ok(options("2026-09-01", "2026-09-01"), server.url("/gnss-ro"));
  EXPECT_EQ(sl_testing::slurp(outside), "keep me");
  EXPECT_EQ(sl_testing::slurp(file), "tarball one");
  EXPECT_FALSE(fs::is_symlink(file));
}

TEST_F(Cdaac, ASidecarThatCannotBeWrittenIsNamed) {
  sl_testing::HttpServer server;
  server.route(kDay1, 200, "tarball one");
  server.start();
  const fs::path file = cached("cosmic2", "atmPrf_nrt_2026_244.tar.gz");
  const fs::path sidecar = sl_gnssro::sibling(file, ".sha256");
  sl_testing::spit(sidecar / "in the way", "x");
  auto r = sl_gnssro::cmd_cdaac_fetch(options("2026-09-01", "2026-09-01"),
                                      endpoints(server.url("/gnss-ro")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, sidecar.string() + ": Is a directory (os error 21)");
}

TEST_F(Cdaac, AGetFailureIsNotAMissingDay) {
  sl_testing::HttpServer server;
  server.route(kDay1, 200, "tarball one");
  server.start();
  // HEAD finds the tarball but it is gone by the GET: a 404 there ends the run.
  sl_testing::RawServer gone({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false});
  sl_nexrad::s3::HttpAgent agent = sl_nexrad::s3::build_agent();
  auto r = sl_gnssro::stream_download(agent, gone.url("/x.tar.gz"), tmp / "x.tar.gz", 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "GET " + gone.url("/x.tar.gz") + ": http status: 404");
  EXPECT_FALSE(fs::exists(tmp / "x.tar.gz.partial"));
}

TEST_F(Cdaac, TemporariesOfRunsThatDiedGoUnderTheLock) {
  sl_testing::HttpServer server;
  server.route(kDay1, 200, "tarball one");
  server.start();
  const fs::path dir = cached("cosmic2", "x").parent_path();
  // A killed run's partial file and sidecar temporary, and names that only
  // look like them.
  const std::set<std::string> others = {".atmPrf_nrt_2026_244.tar.gz.tmp-x", "notes.txt",
                                        ".atmPrf_nrt_2026_245.tar.gz.tmp-7-0"};
  for (const std::string& name : others) sl_testing::spit(dir / name, "x");
  sl_testing::spit(dir / ".atmPrf_nrt_2026_244.tar.gz.tmp-99999-0", "cut");
  sl_testing::spit(dir / ".atmPrf_nrt_2026_244.tar.gz.sha256.tmp-99999-1", "cut");
  run_ok(options("2026-09-01", "2026-09-01"), server.url("/gnss-ro"));
  std::set<std::string> left = others;
  left.insert({"atmPrf_nrt_2026_244.tar.gz", "atmPrf_nrt_2026_244.tar.gz.sha256"});
  EXPECT_EQ(sl_testing::names_in(dir), left);
}

// cdaac-fetch as a real process against `base`, for 1 September 2026 and
// the mission cosmic2 into `cache`, waiting at most `wait_ms` for another
// run's cache file.
std::vector<std::string> cdaac_run(const std::string& base, const fs::path& cache,
                                   long wait_ms = 14'400'000) {
  return {sl_testing::program("sl-obs/bin/gnssro/sl_gnssro_cdaac_runner").string(),
          base,
          "--wait-ms=" + std::to_string(wait_ms),
          "cdaac-fetch",
          "--start",
          "2026-09-01",
          "--end",
          "2026-09-01",
          "--missions",
          "cosmic2",
          "--cache",
          cache.string()};
}

// Bytes that no shorter or longer cut of them matches by digest.
std::string published_tarball(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

TEST_F(Cdaac, TwoRunsOnOneCacheFileFetchItOnceAndAgreeWithThePublishedBytes) {
  // The body stops after its first mebibyte until the test lets it go on,
  // so the first run is in the middle of its download when the second
  // one starts.
  const std::string tarball = published_tarball(3'001'108);
  sl_testing::HttpServer server;
  server.held_route(kDay1, tarball, 1 << 20, {{"Last-Modified", "Wed, 02 Sep 2026 06:00:00 GMT"}});
  server.start();
  const fs::path file = cached("cosmic2", "atmPrf_nrt_2026_244.tar.gz");
  sl_testing::Child first(cdaac_run(server.url("/gnss-ro"), cache()));
  ASSERT_TRUE(sl_testing::eventually([&] { return gets(server) == 1; }));
  sl_testing::Child second(cdaac_run(server.url("/gnss-ro"), cache()));
  // The second run asks for the head, then says that it waits for the first
  // one's hold on the cache file rather than downloading beside it.
  const std::string waiting = "sl_gnssro: " + file.string() +
                              ": another run is writing this output; waiting for it (process " +
                              std::to_string(first.pid()) + ") for at most 14400 s\n";
  EXPECT_TRUE(sl_testing::eventually([&] { return second.err_so_far() == waiting; }))
      << second.err_so_far();
  server.release();
  const sl_testing::ChildEnd a = first.wait();
  const sl_testing::ChildEnd b = second.wait();
  ASSERT_TRUE(a.exited && a.code == 0) << a.err;
  ASSERT_TRUE(b.exited && b.code == 0) << b.err;
  EXPECT_EQ(b.err, waiting);

  const std::string digest = sl_nexrad::s3::hex_sha256(tarball);
  EXPECT_EQ(sl_testing::slurp(file), tarball);
  EXPECT_EQ(sl_testing::slurp(sl_gnssro::sibling(file, ".sha256")), digest + "\n");
  const ordered_json ra = ordered_json::parse(a.out)["files"][0];
  const ordered_json rb = ordered_json::parse(b.out)["files"][0];
  EXPECT_EQ(ra["bytes"], tarball.size());
  EXPECT_EQ(ra["sha256"], digest);
  EXPECT_EQ(ra["cache_hit"], false);
  EXPECT_EQ(rb["bytes"], tarball.size());
  EXPECT_EQ(rb["sha256"], digest);
  EXPECT_EQ(rb["cache_hit"], true);
  EXPECT_EQ(gets(server), 1);
  EXPECT_EQ(
      sl_testing::names_in(file.parent_path()),
      (std::set<std::string>{"atmPrf_nrt_2026_244.tar.gz", "atmPrf_nrt_2026_244.tar.gz.sha256"}));
}

// A run that waits for another's cache file past its bound fails with one
// line after the one that said it waits; the holder goes on undisturbed.
TEST_F(Cdaac, AWaitForAnotherRunEndsAtItsBound) {
  const std::string tarball = published_tarball(3'001'108);
  sl_testing::HttpServer server;
  server.held_route(kDay1, tarball, 1 << 20, {{"Last-Modified", "Wed, 02 Sep 2026 06:00:00 GMT"}});
  server.start();
  const fs::path file = cached("cosmic2", "atmPrf_nrt_2026_244.tar.gz");
  sl_testing::Child first(cdaac_run(server.url("/gnss-ro"), cache()));
  const pid_t holder = first.pid();
  ASSERT_TRUE(sl_testing::eventually([&] { return gets(server) == 1; }));
  const ChildEnd second = sl_testing::run_child(cdaac_run(server.url("/gnss-ro"), cache(), 300));
  server.release();
  const ChildEnd a = first.wait();
  ASSERT_TRUE(a.exited && a.code == 0) << a.err;
  EXPECT_TRUE(second.exited && second.code == 1);
  const std::string busy = "sl_gnssro: " + file.string() + ": another run is writing this output";
  EXPECT_EQ(second.err, busy + "; waiting for it (process " + std::to_string(holder) +
                            ") for at most 300 ms\n" + busy + "; gave up after waiting 300 ms\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(sl_testing::slurp(file), tarball);
  EXPECT_EQ(gets(server), 1);
}

// A table of a cached tarball that a cdaac-fetch is replacing is refused
// while the fetch holds the cache file, and afterwards reads the new bytes
// with their digest: never the old bytes labelled with the new digest.
TEST_F(Cdaac, ATableOfACachedTarballNeverMixesTwoFetches) {
  const std::string old_bytes = sl_testing::gzip_bytes(sl_testing::tar_bytes({{"a.txt", "old"}}));
  const std::string new_bytes =
      sl_testing::gzip_bytes(sl_testing::tar_bytes({{"b.txt", published_tarball(3'001'108)}}));
  const fs::path file = cached("cosmic2", "atmPrf_nrt_2026_244.tar.gz");
  sl_testing::spit(file, old_bytes);
  sl_testing::spit(sl_gnssro::sibling(file, ".sha256"),
                   sl_nexrad::s3::hex_sha256(old_bytes) + "\n");
  sl_testing::HttpServer server;
  server.held_route(kDay1, new_bytes, 1 << 20);
  server.start();
  const std::string gnssro = sl_testing::program("sl-obs/bin/gnssro/sl_gnssro").string();
  const std::vector<std::string> table = {gnssro,        "table", "--tarballs",
                                          file.string(), "--out", (tmp / "t.csv").string()};
  sl_testing::Child fetch(cdaac_run(server.url("/gnss-ro"), cache()));
  ASSERT_TRUE(sl_testing::eventually([&] { return gets(server) == 1; }));
  const sl_testing::RunResult refused = sl_testing::run(table);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "sl_gnssro: " + file.string() + ": another run is writing this output\n");
  EXPECT_FALSE(fs::exists(tmp / "t.json"));
  server.release();
  const ChildEnd fetched = fetch.wait();
  ASSERT_TRUE(fetched.exited && fetched.code == 0) << fetched.err;
  const sl_testing::RunResult read = sl_testing::run(table);
  ASSERT_EQ(read.exit_code, 0) << read.err;
  const ordered_json entry = ordered_json::parse(read.out)["tarballs"][0];
  EXPECT_EQ(entry["sha256"], sl_nexrad::s3::hex_sha256(new_bytes));
  EXPECT_EQ(entry["bytes"], new_bytes.size());
  EXPECT_EQ(entry["members"], 1);
  EXPECT_EQ(
      sl_testing::names_in(file.parent_path()),
      (std::set<std::string>{"atmPrf_nrt_2026_244.tar.gz", "atmPrf_nrt_2026_244.tar.gz.sha256"}));
}

TEST_F(Cdaac, ARecordThatCannotBePrintedSaysTheFilesAreInPlace) {
  sl_testing::HttpServer server;
  server.route(kDay1, 200, "tarball one");
  server.start();
  sl_testing::ChildSettings full;
  full.stdout_path = "/dev/full";
  const sl_testing::ChildEnd end =
      sl_testing::run_child(cdaac_run(server.url("/gnss-ro"), cache()), full);
  EXPECT_TRUE(end.exited && end.code == 1);
  EXPECT_EQ(end.err,
            "sl_gnssro: standard output: No space left on device (os error 28); the fetched files "
            "are in place but the fetch record was not written\n");
  // Run again, the record comes from the cache.
  const fs::path file = cached("cosmic2", "atmPrf_nrt_2026_244.tar.gz");
  EXPECT_EQ(sl_testing::slurp(file), "tarball one");
  const sl_testing::ChildEnd again =
      sl_testing::run_child(cdaac_run(server.url("/gnss-ro"), cache()));
  ASSERT_TRUE(again.exited && again.code == 0) << again.err;
  const ordered_json entry = ordered_json::parse(again.out)["files"][0];
  EXPECT_EQ(entry["cache_hit"], true);
  EXPECT_EQ(entry["sha256"], sl_nexrad::s3::hex_sha256("tarball one"));
}

TEST(GnssroSibling, AppendsToTheLastNameOrUsesObject) {
  EXPECT_EQ(sl_gnssro::sibling("a/b.tar.gz", ".sha256"), fs::path("a/b.tar.gz.sha256"));
  EXPECT_EQ(sl_gnssro::sibling("b.tgz", ".partial"), fs::path("b.tgz.partial"));
  EXPECT_EQ(sl_gnssro::sibling("", ".sha256"), fs::path("object.sha256"));
  EXPECT_EQ(sl_gnssro::sibling("/", ".sha256"), fs::path("/object.sha256"));
  EXPECT_EQ(sl_gnssro::sibling("a/..", ".sha256"), fs::path("a/../object.sha256"));
  EXPECT_EQ(sl_gnssro::sibling("a/\xff.tar", ".sha256"), fs::path("a/\xff.tar/object.sha256"));
}

}  // namespace
