/*
 * Checks which names count as station files and which links of an index page are listed. The name
 * rules are tried one by one in a table, then whole pages go through scan_index, which keeps only
 * links whose names pass them.
 */
#include "sl_obs/igra2/index.hpp"

#include <gtest/gtest.h>

namespace igra2 = sl_obs::igra2;

namespace {

std::vector<std::string> files_of(const std::vector<igra2::Listed>& listed) {
  std::vector<std::string> out;
  for (const igra2::Listed& l : listed) out.push_back(l.file);
  return out;
}

}  // namespace

TEST(IsStationFileName, NameRules) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // The name with a zero byte is given its length, 14 + 1 + 6 = 21, because a string built from
  // the bare literal would end at that byte.
  const std::vector<Case> cases = {
      {"USM00070026-data.txt.zip", true},
      {"USM00070026-data.txt", true},
      {"USM00070026.txt", false},  // no "-": the whole name is the id part, 15 long
      {"usm00070026-data.txt.zip", true},
      {"USM00070026-data.TXT", false},
      {"USM00070026-data.txt.ZIP", false},
      {"USM00070026-data.zip", false},
      {"USM0007002-data.txt.zip", false},    // 10 characters
      {"USM000700260-data.txt.zip", false},  // 12 characters
      {"USM0007002_-data.txt.zip", false},
      {"../USM00070026-data.txt.zip", false},
      {"sub/USM00070026-data.txt", false},
      {"USM00070026-da\x01ta.txt", false},
      {std::string("USM00070026-da\0ta.txt", 21), false},
      {"USM00070026-da\x7Fta.txt", false},
      {"USM00070026-da\xC2\x85ta.txt", false},  // C1 NEXT LINE
      {"USM00070026-d\xC3\xA9ta.txt", true},
      {"USM00070026-a%2Fb.txt", true},  // no percent decoding
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(igra2::is_station_file_name(c.name), c.accepted) << c.name;
}

TEST(ScanIndex, TrickyHrefFormsDedupAndByteOrder) {
  // Only the exact form href=" in lower case is followed, so the AAM, ABM, ACM and ADM links are
  // passed over. The BRM name ends in ?x and fails the name rules, and the DEM link has no closing
  // quote.
  const std::string html =
      "<a href=\"ZZM00000001-data.txt.zip\">z</a>\n"
      "<a href=\"../\">parent</a> <a href=\"\">empty</a>\n"
      "<a HREF=\"AAM00000001-data.txt.zip\">upper-case attribute</a>\n"
      "<a href='ABM00000001-data.txt.zip'>single</a> <a href=ACM00000001-data.txt.zip>bare</a>\n"
      "<a href = \"ADM00000001-data.txt.zip\">blanks</a>\n"
      "<a href=\"USM00070026-data.txt.zip\">x</a><a href=\"USM00070026-data.txt.zip\">again</a>\n"
      "<a href=\"USM00070026-data.txt\">plain</a>\n"
      "<a href=\"usm00070026-data.txt.zip\">lower</a>\n"
      "<a href=\"BRM00082332-data.txt.zip?x\">query</a>\n"
      "<a href=\"CAM00071119-data.txt.zip\">last</a> <a href=\"DEM00010868-data.txt.zip";
  std::vector<igra2::Listed> listed = igra2::scan_index(html, "http://h/access/data-y2d");
  // The order is by bytes, not by place on the page: ZZM comes first above but fourth here, .txt
  // precedes .txt.zip, and upper case precedes lower. The repeated USM link is listed once.
  EXPECT_EQ(files_of(listed),
            (std::vector<std::string>{"CAM00071119-data.txt.zip", "USM00070026-data.txt",
                                      "USM00070026-data.txt.zip", "ZZM00000001-data.txt.zip",
                                      "usm00070026-data.txt.zip"}));
  // The base address has no slash at its end, so the scan adds one before the name.
  EXPECT_EQ(listed[2], (igra2::Listed{"USM00070026", "USM00070026-data.txt.zip",
                                      "http://h/access/data-y2d/USM00070026-data.txt.zip"}));
  EXPECT_EQ(listed[4].station_id, "usm00070026");
}

TEST(ScanIndex, NothingUsable) {
  EXPECT_TRUE(igra2::scan_index("", "d").empty());
  EXPECT_TRUE(igra2::scan_index("<a href=\"index.html\">", "d").empty());
  EXPECT_TRUE(igra2::scan_index("href=\"USM00070026-data.txt", "d").empty());
}
