/*
 * Checks how the pipe-separated station table becomes a map from upper-case identifier to
 * Platform. Most tests build their lines with line(), vary one field and look the result up by its
 * key. A line with an unusable location is left out without failing the parse; an error comes back
 * only when no platform is left.
 */
#include "sl_obs/ndbc/station_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ndbc = sl_obs::ndbc;

namespace {

// A line in the archive's pipe layout with the given id, type and location.
std::string line(std::string_view id, std::string_view type, std::string_view location) {
  return std::string(id) + "|NDBC|" + std::string(type) + "|3D|NAME|payload|" +
         std::string(location) + "|tz|fc|note\n";
}

constexpr std::string_view kTableHeader =
    "# STATION_ID | OWNER | TTYPE | HULL | NAME | PAYLOAD | LOCATION | TIMEZONE | FORECAST | NOTE\n"
    "#            |       |       |      |      |         |          |          |          |\n";

TEST(NdbcStationTable, ReadsTheArchiveLayout) {
  std::string text(kTableHeader);
  // Only the decimal degrees count; the degrees and minutes in parentheses are skipped. N and E
  // are positive, S and W negative, so 74.955 W is stored as -74.955.
  text +=
      "41002|NDBC|3-meter foundation buoy|3D41|SOUTH HATTERAS|SCOOP payload|"
      "31.743 N 74.955 W (31&#176;44'36\" N 74&#176;57'18\" W)|E|FZNT23|\n";
  // The blanks around each field are trimmed, and burl1 is stored as BURL1.
  text += "burl1 | NDBC | C-MAN Station | | SOUTHWEST PASS | | 28.905 N 89.428 W | C | | \n";
  auto table = ndbc::parse_station_table(text);
  ASSERT_TRUE(table) << table.error().message;
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at("41002"), (ndbc::Platform{"41002", 31.743, -74.955, false}));
  EXPECT_EQ(table->at("BURL1"), (ndbc::Platform{"BURL1", 28.905, -89.428, true}));
}

struct LocationCase {
  std::string_view location;
  bool kept;
  double lat = 0;
  double lon = 0;
};

TEST(NdbcStationTable, LocationForms) {
  // The letter's sign is applied to the number's own, so -12.5 S is +12.5. The limits 90 and 180
  // are themselves valid. The direction must be a single upper-case letter, and words after the
  // second one are ignored.
  const LocationCase cases[] = {
      {"12.5 S 45.0 E", true, -12.5, 45.0},
      {"-12.5 S 45.0 E (12 deg)", true, 12.5, 45.0},
      {"90 N 180 W", true, 90.0, -180.0},
      {"  1e1 N 2 E extra words", true, 10.0, 2.0},
      {"91.0 N 10 E", false},
      {"10 N 180.5 E", false},
      {"10 n 20 E", false},
      {"10 North 20 E", false},
      {"10 NE 20 E", false},
      {"nan N 20 E", false},
      {"inf N 20 E", false},
      {"x N 20 E", false},
      {"10 N 20", false},
      {"(10 N 20 E)", false},
  };
  for (const LocationCase& c : cases) {
    // The first line is always usable. Without it a rejected location would leave the table empty,
    // and the parse would fail instead of returning a table without X1.
    std::string text = line("keep1", "buoy", "0 N 0 E") + line("x1", "buoy", c.location);
    auto table = ndbc::parse_station_table(text);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->contains("X1"), c.kept) << c.location;
    if (!c.kept || !table->contains("X1")) continue;
    EXPECT_DOUBLE_EQ(table->at("X1").lat, c.lat) << c.location;
    EXPECT_DOUBLE_EQ(table->at("X1").lon, c.lon) << c.location;
  }
}

TEST(NdbcStationTable, FixedPlatformTypes) {
  // The case of the words does not matter. "Weather" alone does not make a platform fixed: the
  // station is, the buoy is not.
  const std::pair<std::string_view, bool> cases[] = {
      {"C-MAN Station", true},  {"Offshore Tower", true},
      {"Oil Rig", true},        {"Weather Station", true},
      {"Fixed PLATFORM", true}, {"Weather Buoy", false},
      {"Moored Buoy", false},   {"", false},
  };
  for (const auto& [type, fixed] : cases) EXPECT_EQ(ndbc::is_fixed_type(type), fixed) << type;
}

TEST(NdbcStationTable, LinesThatGiveNoPlatform) {
  // Six fields only, a comment, blank lines: nothing usable.
  std::string text = "# 41001|a|buoy|d|e|f|10 N 20 W\n\n   \t\n41001|a|buoy|d|e|10 N 20 W\n";
  // The last line's location stands in the sixth field, while the seventh is the one read.
  auto table = ndbc::parse_station_table(text);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message, ndbc::kNoPlatform);
  EXPECT_FALSE(ndbc::parse_station_table(""));
}

TEST(NdbcStationTable, IndentedHashIsNoCommentAndLaterLinesReplace) {
  std::string text = " #x1|a|buoy|d|e|f|1 N 2 E\n" + line("abc1", "buoy", "1 N 2 E") +
                     line("ABC1", "Tower", "3 S 4 W");
  // The '#' marks a comment only as the very first character; after a blank it is part of the
  // identifier. abc1 and ABC1 share one key, so two entries remain from three lines.
  auto table = ndbc::parse_station_table(text);
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->contains("#X1"));
  EXPECT_EQ(table->at("ABC1"), (ndbc::Platform{"ABC1", -3.0, -4.0, true}));
  EXPECT_EQ(table->size(), 2u);
}

TEST(NdbcStationTable, CrLfAndLfGiveTheSameTable) {
  std::string lf = line("a1", "buoy", "1 N 2 E") + line("b2", "tower", "3 N 4 E");
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The two calls remove the line feed and then the carriage return.
  crlf.pop_back();  // a last line without its line feed
  crlf.pop_back();
  EXPECT_EQ(*ndbc::parse_station_table(lf), *ndbc::parse_station_table(crlf));
}

}  // namespace
