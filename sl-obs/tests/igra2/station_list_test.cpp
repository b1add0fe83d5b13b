/*
 * Feeds station-list text to the parser and checks the map from station identifier to elevation,
 * along with the count of lines without a usable elevation. A helper builds lines with fixed
 * coordinates, so that cases vary the identifier, the elevation and what follows. Three outcomes
 * are told apart: a stored elevation, a line counted as lacking one, and a line passed over.
 */
#include "sl_obs/igra2/station_list.hpp"

#include <gtest/gtest.h>

namespace igra2 = sl_obs::igra2;

namespace {

// A station-list line: ID in 1-11, LAT 13-20, LON 22-30, ELEV 32-37, then a name.
std::string line(std::string_view id, std::string_view elev, std::string_view rest = "  X") {
  // The identifier must have 11 bytes and the elevation 6, or the columns shift: 11 + 20 + 6 = 37
  // bytes before the rest.
  std::string out(id);
  out += "  42.1000  -71.2000 ";  // columns 12-31
  out += elev;
  out += rest;
  return out;
}

}  // namespace

TEST(ParseStationList, RealLinesAndLineEnds) {
  const std::string lf =
      "USM00070026  71.2889 -156.7814    9.1 AK BARROW/W. POST W.ROGERS  1948 2026  12345\n"
      "USM00072365  35.0389 -106.6222 1619.0 NM ALBUQUERQUE               1948 2026  67890\n";
  igra2::StationList a = igra2::parse_station_list(lf);
  EXPECT_EQ(a.elevations.size(), 2u);
  EXPECT_DOUBLE_EQ(a.elevations.at("USM00070026"), 9.1);
  EXPECT_DOUBLE_EQ(a.elevations.at("USM00072365"), 1619.0);
  EXPECT_EQ(a.without_elevation, 0u);

  std::string crlf;
  // Rewrites each LF as CR LF; the CR must change neither the map nor the count.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  igra2::StationList b = igra2::parse_station_list(crlf);
  EXPECT_EQ(b.elevations, a.elevations);
  EXPECT_EQ(b.without_elevation, 0u);
}

TEST(ParseStationList, Elevations) {
  struct Case {
    std::string elev;  // six columns
    std::optional<double> stored;
  };
  // The limits themselves are excluded: -997.9 and 8999.9 are stored, -998.0 and 9000.0 are not.
  // Exponents are read, so " 1.5e2" is 150, but NaN and infinity are refused. The whole field must
  // be a number, which rules out " 1.2.3". Each refused value here adds one to the count.
  const std::vector<Case> cases = {
      {"-997.9", -997.9},       {"8999.9", 8999.9},       {" 1.5e2", 150.0},
      {"   0.0", 0.0},          {"-998.8", std::nullopt}, {"-998.0", std::nullopt},
      {"-999.9", std::nullopt}, {"9000.0", std::nullopt}, {"   NaN", std::nullopt},
      {"   inf", std::nullopt}, {"      ", std::nullopt}, {"   abc", std::nullopt},
      {" 1.2.3", std::nullopt},
  };
  for (const Case& c : cases) {
    igra2::StationList list = igra2::parse_station_list(line("USM00070026", c.elev));
    if (c.stored) {
      ASSERT_EQ(list.elevations.size(), 1u) << c.elev;
      EXPECT_DOUBLE_EQ(list.elevations.begin()->second, *c.stored) << c.elev;
      EXPECT_EQ(list.without_elevation, 0u);
    } else {
      EXPECT_TRUE(list.elevations.empty()) << c.elev;
      EXPECT_EQ(list.without_elevation, 1u) << c.elev;
    }
  }
}

TEST(ParseStationList, LinesSkippedWithoutCounting) {
  // The shortest usable line: it ends with the last elevation column, and one byte less makes the
  // parser skip it.
  std::string exact = line("USM00070026", "  12.5", "");  // 37 bytes, no LF at the end
  ASSERT_EQ(exact.size(), 37u);
  EXPECT_DOUBLE_EQ(igra2::parse_station_list(exact).elevations.at("USM00070026"), 12.5);

  // An identifier needs letters or digits in all 11 columns; a blank at either end or a hyphen
  // disqualifies the line.
  const std::vector<std::string> skipped = {
      "",
      exact.substr(0, 36),
      line("USM0007002 ", "  12.5"),  // 10-character id and a blank
      line("USM-0070026", "  12.5"),  // punctuation
      line(" USM0007002", "  12.5"),
      line("USM00070026", "   1\xC3\xA9", ""),  // a character across the end of column 37
  };
  for (const std::string& l : skipped) {
    igra2::StationList list = igra2::parse_station_list(l);
    EXPECT_TRUE(list.elevations.empty()) << l;
  }
  // A multi-byte character across column 31/32 cuts the field: skipped, not counted.
  std::string cut = "USM00070026  42.1000  -71.2000\xC3\xA9 12.5";
  ASSERT_EQ(cut.size(), 37u);
  igra2::StationList list = igra2::parse_station_list(cut);
  EXPECT_TRUE(list.elevations.empty());
  EXPECT_EQ(list.without_elevation, 0u);
  // A CR at the end of the last line (no LF) stays part of it and beyond column 37.
  EXPECT_EQ(igra2::parse_station_list(exact + "\r").elevations.size(), 1u);
}

TEST(ParseStationList, LastUsableLineWinsAndCaseIsKept) {
  // A later usable elevation replaces the earlier one, so the map still has one entry.
  igra2::StationList twice = igra2::parse_station_list(line("USM00070026", " 100.0") + "\n" +
                                                       line("USM00070026", " 200.0") + "\n");
  EXPECT_EQ(twice.elevations.size(), 1u);
  EXPECT_DOUBLE_EQ(twice.elevations.at("USM00070026"), 200.0);

  // An unusable line does not erase an elevation already stored. The count goes by lines, not
  // stations: two such lines for one station give 2, although it has an elevation.
  igra2::StationList unusable = igra2::parse_station_list(line("USM00070026", " 100.0") + "\n" +
                                                          line("USM00070026", "-999.9") + "\n" +
                                                          line("USM00070026", "-999.9"));
  EXPECT_DOUBLE_EQ(unusable.elevations.at("USM00070026"), 100.0);
  EXPECT_EQ(unusable.without_elevation, 2u);

  // Identifiers are compared byte by byte, so the two spellings are separate stations.
  igra2::StationList cased = igra2::parse_station_list(line("usm00070026", "   1.0") + "\n" +
                                                       line("USM00070026", "   2.0"));
  EXPECT_EQ(cased.elevations.size(), 2u);
  EXPECT_DOUBLE_EQ(cased.elevations.at("usm00070026"), 1.0);
}
