#pragma once
// A loopback NDBC archive for the sl_ndbc tests: the station table in the
// archive's pipe layout, a realtime2 index and the real 41002.txt, served
// with the Last-Modified time the archive gave it; and the built sl_ndbc.

#include <string>
#include <vector>

#include "sl_testing/http_server.hpp"
#include "sl_testing/support.hpp"

namespace ndbc_test {

inline const std::string kStationTable =
    "# STATION_ID | OWNER | TTYPE | HULL | NAME | PAYLOAD | LOCATION | TIMEZONE | FORECAST | NOTE\n"
    "#            |       |       |      |      |         |          |          |          |\n"
    "41002|N|3-meter foundation buoy|3D41|SOUTH HATTERAS - 225 NM South of Cape Hatteras|SCOOP "
    "payload|31.743 N 74.955 W (31&#176;44'36\" N 74&#176;57'18\" W)|E|FZNT23|\n"
    "41009|N|Weather Buoy|3D|CANAVERAL 20 NM East of Cape Canaveral, FL|AMPS payload|28.508 N "
    "80.185 W (28&#176;30'29\" N 80&#176;11'7\" W)|E|FZNT25|\n"
    "burl1|N|C-MAN station|C-MAN|SOUTHWEST PASS, LA||28.905 N 89.428 W (28&#176;54'18\" N "
    "89&#176;25'41\" W)|C||\n";

inline const std::string kIndex =
    "<html><body><h1>Index of /data/realtime2</h1>\n"
    "<a href=\"?C=N;O=D\">Name</a> <a href=\"/data/\">Parent Directory</a>\n"
    "<a href=\"41002.spec\">41002.spec</a>\n"
    "<a href=\"41002.txt\">41002.txt</a>\n"
    "<a href=\"41009.txt\">41009.txt</a>\n"
    "</body></html>\n";

inline constexpr const char* kLastModified = "Wed, 01 Aug 2018 15:27:41 GMT";

/// The real platform file's bytes.
inline std::string platform_41002() {
  return sl_testing::slurp(sl_testing::sample("ndbc/41002.txt"));
}

/// Serves the archive below "/data": the station table, the index naming
/// 41002.txt and 41009.txt, and 41002.txt; 41009.txt answers 404.
inline void serve_archive(sl_testing::HttpServer& server) {
  server.route("/data/stations/station_table.txt", 200, kStationTable,
               {{"content-type", "text/plain"}, {"last-modified", kLastModified}});
  server.route("/data/realtime2/", 200, kIndex, {{"content-type", "text/html"}});
  server.file("/data/realtime2/41002.txt", sl_testing::sample("ndbc/41002.txt"),
              {{"last-modified", kLastModified}});
}

/// Runs the built sl_ndbc with the arguments.
inline sl_testing::RunResult run_ndbc(std::vector<std::string> args) {
  args.insert(args.begin(), sl_testing::program("sl-obs/bin/ndbc/sl_ndbc").string());
  return sl_testing::run(args);
}

}  // namespace ndbc_test
