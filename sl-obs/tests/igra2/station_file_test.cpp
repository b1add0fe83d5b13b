/*
 * Runs small station files, built as strings, and one real sample through the parser, and compares
 * the soundings, their levels and the counters with expected values. The helpers supply a valid
 * header line and two valid data lines, so that a case can change a few columns and leave the rest
 * readable. Most tests parse through a window wide enough to keep ordinary dates, while the window
 * test passes its own ends. The integer reader is tested alone first and then serves as the
 * yardstick for the data columns. Scanning followed by reading the held lines must give what a
 * direct parse gives.
 */
#include "sl_obs/igra2/station_file.hpp"

#include <gtest/gtest.h>

#include "sl_obs/igra2/zip.hpp"
#include "sl_testing/support.hpp"
#include "time_fixture.hpp"

using namespace sl_obs::igra2;

namespace {

using obs_test::at;

// A header line laid out as the archive writes it (71 bytes):
// date "YYYY MM DD HH" at columns 14-26, release at 28-31, latitude at
// 56-62 and longitude at 64-71.
std::string header(std::string_view date = "2010 06 01 00", std::string_view release = "2303",
                   std::string_view lat = " 712889", std::string_view lon = "-1567833",
                   std::string_view id = "USM00070026") {
  // The pieces fill the columns only if the arguments keep their widths: 11 bytes of identifier,
  // 13 of date, 4 of release, 7 of latitude and 8 of longitude. With the "#", three single blanks
  // and the 24 fixed bytes that makes 1 + 11 + 1 + 13 + 1 + 4 + 24 + 7 + 1 + 8 = 71.
  std::string line = "#" + std::string(id) + " " + std::string(date) + " " + std::string(release) +
                     "  158 ncdc6301 ncdc6301 " + std::string(lat) + " " + std::string(lon);
  // An argument of the wrong width would shift the columns after it, and the case would then test
  // something else. The check reports this but lets the test go on.
  EXPECT_EQ(line.size(), 71u) << line;
  return line;
}

// The first data line of the sample file: a surface level (52 bytes).
constexpr std::string_view kSurface = "21     0 100980B   12     0B 1000     0    20    51 ";
// The second: a 1000 hPa level without wind.
constexpr std::string_view kLevel = "10    12 100000    90B   -7B  936     9 -9999 -9999 ";

// The error message is read only if the check fails, since gtest skips the streamed part on
// success. After a failure the caller gets an empty string instead of reading a value that is not
// there.
std::string sample_text() {
  std::string bytes = sl_testing::slurp(sl_testing::sample("igra2/USM00070026-data.txt.zip"));
  auto text = station_file_text(bytes, "sample");
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : std::string();
}

// The five counters of the parser, in one comparable value.
struct Seen {
  // The order counts: expected values are bare braces filled by position, so {1, 0, 1, 0, 0} is
  // one sounding in the file that has no nominal hour. Reordering the fields changes the meaning
  // of the tables below without a compile error.
  std::uint64_t in_files, malformed, without_hour, without_position, levels_malformed;
  bool operator==(const Seen&) const = default;
};

Seen seen(const Counters& c) {
  return {c.soundings_in_files, c.headers_malformed, c.soundings_without_nominal_hour,
          c.soundings_without_position, c.levels_malformed};
}

// Has to stay in the namespace of Seen, where gtest finds it by argument-dependent lookup; without
// it a failed comparison would not print the counters in this readable form.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.in_files << ", " << s.malformed << ", " << s.without_hour << ", "
            << s.without_position << ", " << s.levels_malformed << "}";
}

// The window runs from 1900 to 2100, so a sounding that goes missing here was dropped for its
// content, unless its year lies outside those two centuries as in a few header cases.
std::vector<Sounding> parse_all(std::string_view text, Counters& counters) {
  return parse_station_file(text, at(1900, 1, 1, 0), at(2100, 1, 1, 0), counters);
}

}  // namespace

TEST(IgraInt, ReadsSignedIntegersAndDropsTheMissingCodes) {
  struct Case {
    std::string_view field;
    std::optional<std::int64_t> value;
  };
  // Only -9999 and -8888 stand for a missing value; their neighbour -9998 and the positive 8888
  // are ordinary numbers. A no-break space (C2 A0) is trimmed like a blank, and its literal is
  // split because "\xA042" would be read as one escape. The last two rows sit on either side of
  // the 64-bit limit: overflow gives no value, not a clamped one.
  const Case cases[] = {
      {"   50", 50},
      {"+0050", 50},
      {" -7 ", -7},
      {"-9998", -9998},
      {"-9999", {}},
      {"-8888", {}},
      {"8888", 8888},
      {"1.5", {}},
      {"12a", {}},
      {"", {}},
      {"     ", {}},
      {"-", {}},
      {"+-5", {}},
      {"1 2", {}},
      {"\xC2\xA0"
       "42",
       42},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(igra_int(c.field), c.value) << c.field;
}

TEST(ParseStationFile, RealFileEndToEnd) {
  Counters counters;
  // The text is a temporary that is gone after this statement, so the soundings are examined
  // without it.
  auto soundings = parse_all(sample_text(), counters);
  EXPECT_EQ(seen(counters), (Seen{3, 0, 0, 0, 0}));
  ASSERT_EQ(soundings.size(), 3u);
  const Sounding& first = soundings[0];
  EXPECT_EQ(first.station_id, "USM00070026");
  // The header holds degrees times 10,000 without a decimal point: 712889 becomes 71.2889.
  EXPECT_DOUBLE_EQ(first.latitude_deg, 71.2889);
  EXPECT_DOUBLE_EQ(first.longitude_deg, -156.7833);
  EXPECT_EQ(first.nominal_time, at(2010, 6, 1, 0));
  EXPECT_EQ(first.release_text, "2303");
  EXPECT_EQ(first.release_time, at(2010, 5, 31, 23, 3));  // the evening before
  ASSERT_EQ(first.levels.size(), 158u);
  // Type digits, elapsed time, pressure, height, temperature, dew-point depression, wind direction
  // and speed, in that order. The 1000 in columns 29-33 of the line has no member in Level.
  EXPECT_EQ(first.levels[0], (Level{2, 1, 0, 100980, 12, 0, 0, 20, 51}));
  EXPECT_EQ(first.levels[1], (Level{1, 0, 12, 100000, 90, -7, 9, {}, {}}));
  EXPECT_EQ(soundings[1].nominal_time, at(2010, 6, 1, 12));
  EXPECT_EQ(soundings[1].release_time, at(2010, 6, 1, 11, 0));
  EXPECT_EQ(soundings[1].levels.size(), 157u);
  // The last header ends the file: a sounding without levels.
  EXPECT_EQ(soundings[2].nominal_time, at(2010, 6, 2, 0));
  EXPECT_TRUE(soundings[2].levels.empty());
}

TEST(ParseStationFile, CrLfLineEndsReadLikeLf) {
  std::string lf = sample_text(), crlf;
  // Only the line ends change, so a CR left on a line would show up as a different level, release
  // text or counter.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Counters a, b;
  auto x = parse_all(lf, a);
  auto y = parse_all(crlf, b);
  EXPECT_EQ(a, b);
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(x[i].levels, y[i].levels);
    EXPECT_EQ(x[i].release_text, y[i].release_text);
  }
}

TEST(ParseStationFile, HeadersThatAreNotKept) {
  // The leading line feed ends the header under test. The data line itself is valid and must
  // vanish with a rejected header, which is why the last counter stays 0 throughout the table.
  std::string level = "\n" + std::string(kSurface) + "\n";
  struct Case {
    std::string name, text;
    Seen counted;
    std::size_t kept;
  };
  // A malformed header still counts as a sounding in the file, hence {1, 1, 0, 0, 0}. The missing
  // hour 99 is looked at before the date, so month 13 beside it does not make the header
  // malformed, whereas hour 24 does. Signs are accepted where the number fits: "+6" is hour 6, but
  // month "-1" is out of range. A missing or unreadable coordinate has its own counter. Data lines
  // ahead of the first header belong to no sounding and count nothing.
  const Case cases[] = {
      {"70 bytes", header().substr(0, 70) + level, {1, 1, 0, 0, 0}, 0},
      {"hour 99, month 13", header("2010 13 01 99") + level, {1, 0, 1, 0, 0}, 0},
      {"hour 24", header("2010 06 01 24") + level, {1, 1, 0, 0, 0}, 0},
      {"hour +6", header("2010 06 01 +6") + level, {1, 0, 0, 0, 0}, 1},
      {"not a leap year", header("2026 02 29 00") + level, {1, 1, 0, 0, 0}, 0},
      {"leap year", header("2024 02 29 00") + level, {1, 0, 0, 0, 0}, 1},
      {"month 0", header("2010 00 01 00") + level, {1, 1, 0, 0, 0}, 0},
      // Dates no window can reach: outside, counted nowhere.
      {"year 10", header("0010 06 01 00") + level, {1, 0, 0, 0, 0}, 0},
      {"year 9999", header("9999 12 31 23") + level, {1, 0, 0, 0, 0}, 0},
      {"year -999", header("-999 01 01 00") + level, {1, 0, 0, 0, 0}, 0},
      {"year with a letter", header("201x 06 01 00") + level, {1, 1, 0, 0, 0}, 0},
      {"month -1", header("2010 -1 01 00") + level, {1, 1, 0, 0, 0}, 0},
      {"latitude -9999", header("2010 06 01 00", "2303", "  -9999") + level, {1, 0, 0, 1, 0}, 0},
      {"latitude -8888", header("2010 06 01 00", "2303", "  -8888") + level, {1, 0, 0, 1, 0}, 0},
      {"latitude blank", header("2010 06 01 00", "2303", "       ") + level, {1, 0, 0, 1, 0}, 0},
      {"longitude letters",
       header("2010 06 01 00", "2303", " 712889", "  abcdef") + level,
       {1, 0, 0, 1, 0},
       0},
      // "é" at columns 12-13 puts the identifier's end inside a character.
      {"identifier cut", header().replace(11, 2, "\xC3\xA9") + level, {1, 1, 0, 0, 0}, 0},
      // Without a final LF a CR stays on the last line, making 70 bytes into 71.
      {"last line keeps its CR", header().substr(0, 70) + "\r", {1, 0, 0, 0, 0}, 1},
      {"no header at all", std::string(kSurface) + "\n" + std::string(kLevel), {0, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    Counters counters;
    auto soundings = parse_all(c.text, counters);
    EXPECT_EQ(seen(counters), c.counted) << c.name;
    EXPECT_EQ(soundings.size(), c.kept) << c.name;
  }
}

TEST(ParseStationFile, WindowEndsBelongToIt) {
  // The last two headers are out of time order on purpose: the first case expects midnight before
  // noon.
  std::string text = header("2026 08 30 23") + "\n" + header("2026 08 31 12") + "\n" +
                     header("2026 08 31 00") + "\n";
  struct Case {
    Instant start, end;
    std::vector<Instant> kept;
  };
  // Both ends are inclusive, so a window whose start equals its end still keeps the noon sounding.
  // The comparison is finer than the hour: a start 30 seconds after midnight already leaves the
  // midnight sounding out.
  const Case cases[] = {
      {at(2026, 8, 31, 0), at(2026, 8, 31, 12), {at(2026, 8, 31, 0), at(2026, 8, 31, 12)}},
      {at(2026, 8, 31, 0) + std::chrono::seconds{30}, at(2026, 8, 31, 12), {at(2026, 8, 31, 12)}},
      {at(2026, 8, 31, 12), at(2026, 8, 31, 12), {at(2026, 8, 31, 12)}},
  };
  for (const Case& c : cases) {
    Counters counters;
    std::vector<Instant> kept;
    for (const Sounding& s : parse_station_file(text, c.start, c.end, counters))
      kept.push_back(s.nominal_time);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(seen(counters), (Seen{3, 0, 0, 0, 0}));  // outside the window counts nothing
  }
}

TEST(ParseStationFile, ReleaseTimeLandsWithinTwelveHoursOfNominal) {
  struct Case {
    std::string_view date, release;
    std::optional<std::string> text;
    std::optional<Instant> time;
  };
  // The release has only a clock time, and the day is chosen to bring it near the nominal hour:
  // 2330 for nominal 00 falls on the day before, 0030 for nominal 23 on the day after. At exactly
  // twelve hours either way the nominal day itself is used. Hour and minute are read as two signed
  // halves, so "+9+5" is 09:05. An impossible time such as 2575 or 2360 loses the time but keeps
  // its text, while 9999 and blanks lose both.
  const Case cases[] = {
      {"2026 08 31 00", "2330", "2330", at(2026, 8, 30, 23, 30)},
      {"2026 08 31 23", "0030", "0030", at(2026, 9, 1, 0, 30)},
      {"2026 08 31 00", "1200", "1200", at(2026, 8, 31, 12, 0)},
      {"2026 08 31 12", "0000", "0000", at(2026, 8, 31, 0, 0)},
      {"2026 08 31 12", "1115", "1115", at(2026, 8, 31, 11, 15)},
      {"2026 08 31 12", "+9+5", "+9+5", at(2026, 8, 31, 9, 5)},
      {"2026 08 31 12", "9999", {}, {}},
      {"2026 08 31 12", "    ", {}, {}},
      {"2026 08 31 12", "2575", "2575", {}},
      {"2026 08 31 12", " 999", "999", {}},
      {"2026 08 31 12", "2360", "2360", {}},
      {"2026 08 31 12", "-100", "-100", {}},
  };
  for (const Case& c : cases) {
    Counters counters;
    // The header has no line feed and no levels, and still makes a sounding.
    auto soundings = parse_all(header(c.date, c.release), counters);
    ASSERT_EQ(soundings.size(), 1u) << c.release;
    EXPECT_EQ(soundings[0].release_text, c.text) << c.release;
    EXPECT_EQ(soundings[0].release_time, c.time) << c.release;
  }
}

TEST(ParseStationFile, DataLines) {
  std::string fifty_one(kSurface.substr(0, 51));
  std::string blank_type = " " + std::string(kLevel.substr(1));
  // "é" across columns 9-10 leaves the pressure unreadable, and only it.
  std::string cut_press = std::string(kLevel).replace(8, 2, "\xC3\xA9");
  // Under the first header, the empty line and the 50-byte line are malformed, which gives the 2
  // in the last counter; the other three lines become levels. The second header has no nominal
  // hour, so the empty line below it is not counted.
  std::string text = header() + "\n" + fifty_one + "\n\n" + fifty_one.substr(0, 50) + "\n" +
                     blank_type + "\n" + cut_press + "\n" + header("2010 06 01 99") + "\n\n" +
                     std::string(kLevel) + "\n";
  Counters counters;
  auto soundings = parse_all(text, counters);
  EXPECT_EQ(seen(counters), (Seen{2, 0, 1, 0, 2}));
  ASSERT_EQ(soundings.size(), 1u);
  const auto& levels = soundings[0].levels;
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0], (Level{2, 1, 0, 100980, 12, 0, 0, 20, 51}));  // wspd ends the line
  // A blank type digit becomes 9, and the level is kept.
  EXPECT_EQ(levels[1].lvltyp1, 9);
  EXPECT_EQ(levels[1].lvltyp2, 0);
  EXPECT_EQ(levels[2], (Level{1, 0, 12, {}, 90, -7, 9, {}, {}}));
}

// The expected value comes from igra_int applied to the same bytes, so both readers must change
// together if the rules for integers change.
TEST(ParseStationFile, FieldsOfAsciiBytesReadAsIgraIntReadsThem) {
  // Each field in each of the seven integer columns of a data line; the
  // columns' widths are 5 bytes but the pressure's 6.
  const std::string_view fields[] = {
      "   50",
      "+0050",
      "  -7 ",
      "-9999",
      "-8888",
      " 8888",
      " 1.5 ",
      " 12a ",
      "     ",
      "  -  ",
      "  +  ",
      "+-5  ",
      " 1 2 ",
      "\t 12\v",
      "-0   ",
      "00000",
      "99999",
      "\r-12\f",
      "\xC2\xA0"
      "42 ",
  };
  struct Column {
    std::size_t first, width;
    std::optional<std::int64_t> Level::*member;
  };
  const Column columns[] = {{4, 5, &Level::etime}, {10, 6, &Level::press}, {17, 5, &Level::gph},
                            {23, 5, &Level::temp}, {35, 5, &Level::dpdp},  {41, 5, &Level::wdir},
                            {47, 5, &Level::wspd}};
  for (const Column& c : columns) {
    for (std::string_view f : fields) {
      // Each field is 5 bytes long, counted in bytes even for the no-break space; the pressure
      // column gets one more blank in front.
      std::string value = std::string(c.width - 5, ' ') + std::string(f);
      // Columns count from 1 and string positions from 0. The replacement has the width of the
      // column, so the fields behind it stay in place.
      std::string line = std::string(kLevel).replace(c.first - 1, c.width, value);
      Counters counters;
      auto soundings = parse_all(header() + "\n" + line + "\n", counters);
      ASSERT_EQ(soundings.size(), 1u);
      ASSERT_EQ(soundings[0].levels.size(), 1u) << line;
      EXPECT_EQ(soundings[0].levels[0].*c.member, igra_int(value))
          << "column " << c.first << " " << value;
    }
  }
}

TEST(ParseStationFile, LevelTypeDigits) {
  struct Case {
    std::string_view head;  // the line's first two bytes
    std::uint8_t lvltyp1, lvltyp2;
  };
  // Each type is a single byte, and whatever is not a digit reads as 9, the same value a real 9
  // gives. A sign therefore does not join the digit after it: "+3" is 9 and 3.
  const Case cases[] = {
      {"21", 2, 1},
      {"09", 0, 9},
      {" 1", 9, 1},
      {"+3", 9, 3},
      {"a3", 9, 3},
      {"\t0", 9, 0},
      {"3-", 3, 9},
      // A digit followed by a stray continuation byte does not end on a
      // character boundary, and the continuation byte reads as nothing.
      {"7\x80", 9, 9},
  };
  for (const Case& c : cases) {
    std::string line = std::string(c.head) + std::string(kLevel.substr(2));
    Counters counters;
    auto soundings = parse_all(header() + "\n" + line + "\n", counters);
    ASSERT_EQ(soundings.size(), 1u);
    ASSERT_EQ(soundings[0].levels.size(), 1u);
    EXPECT_EQ(soundings[0].levels[0].lvltyp1, c.lvltyp1) << c.head;
    EXPECT_EQ(soundings[0].levels[0].lvltyp2, c.lvltyp2) << c.head;
  }
}

TEST(ScanStationFile, HoldsEachSoundingsDataLinesAsTheParseReadsThem) {
  std::string lf = sample_text(), crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string last = std::string(kLevel.substr(0, 51));
  // Besides both line ends, the texts cover data before the first header, an empty line within a
  // block, a skipped sounding with its own data, and last lines without a line feed.
  const std::string texts[] = {
      lf,
      crlf,
      // The text ends in a header line without a line feed.
      std::string(kLevel) + "\n" + header() + "\n" + last + "\n\n" + header("2010 06 01 12"),
      // ... or in a data line whose CR stays with it.
      header() + "\r\n" + last + "\r\n" + header("2010 06 01 12") + "\n" + last + "\r",
      header("2010 06 01 99") + "\n" + last + "\n" + header() + "\n\n" + last,
  };
  for (const std::string& text : texts) {
    Counters scanned, parsed;
    auto held = scan_station_file(text, at(1900, 1, 1, 0), at(2100, 1, 1, 0), scanned);
    auto soundings = parse_all(text, parsed);
    // The line reader below takes no counters, so the scan itself must already have counted the
    // malformed data lines.
    EXPECT_EQ(scanned, parsed);
    ASSERT_EQ(held.size(), soundings.size());
    // Starts with three stale levels and is reused for each sounding, so leftovers would show in
    // the comparison.
    std::vector<Level> levels(3);  // read_levels starts the list afresh
    for (std::size_t i = 0; i < held.size(); ++i) {
      const std::string_view lines = held[i].data_lines;
      // The held lines are views into the text, not copies, and are valid only as long as it is.
      // An empty view is exempt, since its pointer need not lie in the text.
      EXPECT_TRUE(lines.empty() || (lines.data() >= text.data() &&
                                    lines.data() + lines.size() <= text.data() + text.size()));
      EXPECT_TRUE(held[i].sounding.levels.empty());
      read_levels(lines, levels);
      EXPECT_EQ(levels, soundings[i].levels) << i;
      EXPECT_EQ(held[i].sounding.nominal_time, soundings[i].nominal_time);
      EXPECT_EQ(held[i].sounding.release_text, soundings[i].release_text);
    }
  }
}

TEST(ParseStationFile, ShortLinesReserveNoLevels) {
  // A header followed by a long run of empty lines and one level: the level
  // list is sized by what the block can hold, not by its line count.
  std::string text = header() + "\n" + std::string(200'000, '\n') + std::string(kLevel) + "\n";
  Counters counters;
  auto soundings = parse_all(text, counters);
  ASSERT_EQ(soundings.size(), 1u);
  EXPECT_EQ(counters.levels_malformed, 200'000u);
  EXPECT_EQ(soundings[0].levels.size(), 1u);
  // A usable line has at least 51 bytes, which bounds the levels a block can hold. The text has 71
  // + 1 + 200,000 + 52 + 1 = 200,125 bytes, so the limit is 3,925 levels, where one per line would
  // be over 200,000.
  EXPECT_LE(soundings[0].levels.capacity(), text.size() / 51 + 1);
}

TEST(ParseStationFile, SortedStablyByNominalTime) {
  // The latitudes serve as labels: 10 and 30 share the noon hour and must keep their order in the
  // file, while 20 moves to the front with midnight.
  std::string text = header("2026 08 31 12", "1115", " 100000") + "\n" +
                     header("2026 08 31 00", "2315", " 200000") + "\n" +
                     header("2026 08 31 12", "1115", " 300000") + "\n";
  Counters counters;
  auto soundings = parse_all(text, counters);
  ASSERT_EQ(soundings.size(), 3u);
  EXPECT_DOUBLE_EQ(soundings[0].latitude_deg, 20.0);
  EXPECT_DOUBLE_EQ(soundings[1].latitude_deg, 10.0);
  EXPECT_DOUBLE_EQ(soundings[2].latitude_deg, 30.0);
}

TEST(ParseStationFile, StationIdCannotBreakTheCsv) {
  Counters counters;
  // The identifier fills its 11 bytes with blanks at both ends, which are trimmed. The comma, the
  // quote and the control byte each turn into an underscore, so the result needs no quoting in a
  // CSV field. The literal is split to keep the D out of the hex escape.
  auto soundings = parse_all(header("2026 08 31 12", "1115", " 100000", "-1000000",
                                    " A,B\"C\x01"
                                    "D   "),
                             counters);
  ASSERT_EQ(soundings.size(), 1u);
  EXPECT_EQ(soundings[0].station_id, "A_B_C_D");
}
