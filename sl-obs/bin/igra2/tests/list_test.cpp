/*
 * Runs list_archive and cmd_list in-process against a loopback HTTP server that serves small HTML
 * indexes. Each test builds its own ListingArchive, so the request count starts at zero and no
 * test sees another's traffic. With no archive option the address comes from the endpoints;
 * otherwise it comes from the option. The collection then adds data-y2d or data-por, and the links
 * found there become the sorted list or an error message.
 */
#include <gtest/gtest.h>

#include "commands.hpp"
#include "sl_testing/http_server.hpp"
#include "sl_testing/support.hpp"

namespace {

constexpr const char* kDefaultIndex = "/data/integrated-global-radiosonde-archive/access/data-y2d/";

// The links are out of name order on purpose, so a sorted result differs from page order. One file
// is a plain .txt, so both station file forms are covered.
const std::string kIndex =
    "<a href=\"USM00072365-data.txt.zip\">b</a>\n<a href=\"USM00070026-data.txt.zip\">a</a>\n"
    "<a href=\"CAM00071119-data.txt\">c</a>\n";

struct ListingArchive {
  sl_testing::HttpServer server;
  sl_obs::Endpoints endpoints;

  // Proxy variables are cleared first, since a proxy setting could divert the loopback requests.
  // The endpoints are filled after start() so that they carry the address of the running server.
  ListingArchive() {
    sl_testing::clear_proxy_env();
    server.route(kDefaultIndex, 200, kIndex, {{"content-type", "text/html"}});
    server.route("/mirror/data-por/", 200, kIndex, {{"content-type", "text/html"}});
    server.route("/empty/data-y2d/", 200, "<a href=\"../\">up</a>",
                 {{"content-type", "text/html"}});
    server.start();
    endpoints = {server.base_url(), server.base_url()};
  }
};

}  // namespace

TEST(Igra2List, DefaultArchiveFromTheEndpoints) {
  ListingArchive a;
  auto listing = sl_igra2::list_archive({}, a.endpoints);
  ASSERT_TRUE(listing) << listing.error().message;
  const std::string dir =
      a.server.url("/data/integrated-global-radiosonde-archive/access/data-y2d");
  EXPECT_EQ(listing->archive, dir);
  ASSERT_EQ(listing->files.size(), 3u);
  // The CAM file is last in the index but first in the result, and its URL joins the directory and
  // the name with one slash.
  EXPECT_EQ(listing->files[0], (sl_igra2::Listed{"CAM00071119", "CAM00071119-data.txt",
                                                 dir + "/CAM00071119-data.txt"}));
  EXPECT_EQ(listing->files[2].file, "USM00072365-data.txt.zip");
}

TEST(Igra2List, TrailingSlashesCollectionAndStations) {
  ListingArchive a;
  sl_igra2::Options o;
  o.archive = a.server.url("/mirror///");
  o.collection = "por";
  o.stations = {"USM00070026", "CAM00071119"};
  auto listing = sl_igra2::list_archive(o, a.endpoints);
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(listing->archive, a.server.url("/mirror/data-por"));
  ASSERT_EQ(listing->files.size(), 2u);
  EXPECT_EQ(listing->files[0].station_id, "CAM00071119");  // file order, not the order asked
  EXPECT_EQ(listing->files[1].station_id, "USM00070026");

  // With a limit of 1 the record still counts both stations, 2 and not 1.
  o.limit = 1;  // no effect on the list record
  auto text = sl_igra2::cmd_list(o, a.endpoints);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"files\": 2,"), std::string::npos);
}

TEST(Igra2List, Failures) {
  ListingArchive a;
  const std::string mirror = a.server.url("/mirror");
  struct Case {
    sl_igra2::Options options;
    std::string message;
  };
  sl_igra2::Options y2d_upper;
  y2d_upper.collection = "Y2D";
  sl_igra2::Options absent;
  absent.archive = mirror;
  absent.collection = "por";
  // The unknown id is given twice and shows up twice in the message, so repeats are not merged.
  // USM00070026 is in the index and is therefore left out of the complaint.
  absent.stations = {"XXM00000001", "USM00070026", "XXM00000001"};
  sl_igra2::Options no_index;
  no_index.archive = mirror;  // y2d is not served there
  sl_igra2::Options empty;
  empty.archive = a.server.url("/empty");
  const std::vector<Case> cases = {
      {y2d_upper, "--collection \"Y2D\" is not one of y2d, por"},
      {absent, mirror +
                   "/data-por/: the archive index names no file for stations [\"XXM00000001\", "
                   "\"XXM00000001\"]; an IGRA2 id is eleven characters (e.g. USM00072365) and the "
                   "year-to-date collection holds only stations that reported this year"},
      {no_index, "IGRA2 directory index: GET " + mirror + "/data-y2d/ failed: http status: 404"},
      {empty, "the directory index at " + a.server.url("/empty/data-y2d") +
                  "/ names no station file; the archive layout changed or the collection is empty"},
  };
  // Four cases make three requests: the upper-case collection fails on its own, while each of the
  // others fetches one index before failing.
  for (const Case& c : cases) {
    auto text = sl_igra2::cmd_list(c.options, a.endpoints);
    ASSERT_FALSE(text) << c.message;
    EXPECT_EQ(text.error().message, c.message);
  }
  // The unknown collection is refused before anything is sent.
  EXPECT_EQ(a.server.requests().size(), 3u);
}

TEST(Igra2List, UserinfoStaysOutOfRecordsAndMessages) {
  ListingArchive a;
  sl_igra2::Options o;
  std::string base = a.server.base_url();
  // Cutting the scheme off the base URL makes room for the userinfo between it and the host. The
  // archive in the record must equal the plain URL.
  o.archive = "http://user:secret@" + base.substr(std::string("http://").size()) + "/mirror";
  o.collection = "por";
  auto text = sl_igra2::cmd_list(o, a.endpoints);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->find("secret"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"archive\": \"" + a.server.url("/mirror/data-por") + "\""),
            std::string::npos);

  // The same check on the error path: with the collection unset, y2d is used, and its index holds
  // only a parent link.
  o.archive = "http://user:secret@" + base.substr(std::string("http://").size()) + "/empty";
  o.collection.reset();
  auto failed = sl_igra2::cmd_list(o, a.endpoints);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.find("secret"), std::string::npos) << failed.error().message;
}
