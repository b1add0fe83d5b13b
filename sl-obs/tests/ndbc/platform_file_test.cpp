/*
 * Checks how the text of a platform file becomes reports and counters. The header line decides
 * which column holds which field, and each data line after it then gives a report or is counted as
 * malformed. Most tests join a header and a few lines, parse them with fresh counters and compare
 * both outcomes. Others hold the parser against a second route to the same answer: the text with
 * its invalid bytes replaced, the line parser run on parts of the file, or the general number
 * parser.
 */
#include "sl_obs/ndbc/platform_file.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <vector>

#include "sl_nexrad/text.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_testing/support.hpp"
#include "time_fixture.hpp"

namespace ndbc = sl_obs::ndbc;
namespace s3 = sl_nexrad::s3;

namespace {

using obs_test::at;

// Both lines start with '#', so neither counts as a report. In the data lines below, the words
// after the five time fields are WDIR and WSPD, then five columns that Report does not show (GST
// to MWD), then PRES, ATMP, WTMP and DEWP.
constexpr std::string_view kHeader =
    "#YY  MM DD hh mm WDIR WSPD GST  WVHT   DPD   APD MWD   PRES  ATMP  WTMP  DEWP  VIS PTDY  "
    "TIDE\n"
    "#yr  mo dy hr mn degT m/s  m/s     m   sec   sec degT   hPa  degC  degC  degC  nmi  hPa    "
    "ft\n";

TEST(NdbcPlatformFile, TheRealFile) {
  ndbc::Counters counters;
  const std::string text = sl_testing::slurp(sl_testing::sample("ndbc/41002.txt"));
  ndbc::PlatformFile file = ndbc::parse_platform_file(text, counters);
  EXPECT_EQ(file.reports.size(), 6560u);
  EXPECT_EQ(counters.reports_read, 6560u);
  EXPECT_EQ(counters.reports_malformed, 0u);
  EXPECT_EQ(counters.files_without_standard_header, 0u);
  // The sample runs from newest to oldest, so the latest time is that of the first report.
  // Report's values stand in the order WDIR, WSPD, PRES, ATMP, DEWP, time, and an MM in the file
  // is an absent value.
  EXPECT_EQ(file.latest, at(2018, 8, 1, 15, 10));
  // 2018 08 01 15 10 160  6.0  7.0    MM    MM    MM  MM 1022.9    MM  28.0    MM ...
  EXPECT_EQ(file.reports.front(),
            (ndbc::Report{160.0, 6.0, 1022.9, std::nullopt, std::nullopt, at(2018, 8, 1, 15, 10)}));
  // 2018 06 17 00 10  70  4.0  6.0 ... 1017.6  26.2  26.6  18.2 ...
  EXPECT_EQ(file.reports[file.reports.size() - 2],
            (ndbc::Report{70.0, 4.0, 1017.6, 26.2, 18.2, at(2018, 6, 17, 0, 10)}));
}

TEST(NdbcPlatformFile, DataLines) {
  struct Case {
    std::string_view line;
    bool malformed;
  };
  // Several numbers are chosen to look valid if cut to a narrower type: 4294967296 is 2^32 and
  // would become hour 0 in 32 bits, and 257 would become 1 in 8 bits. A leading plus is accepted,
  // a leading minus is not.
  const Case cases[] = {
      {"2024 02 30 12 00 90 5.0 MM MM MM MM MM 1000.0 20.0 MM 10.0", true},  // 30 February
      {"2024 02 29 23 59 90 5.0 MM MM MM MM MM 1000.0 20.0 MM 10.0", false},
      {"2024 02 29 24 00 90 5.0", true},
      {"2024 02 29 23 60 90 5.0", true},
      {"2024 02 29 23", true},
      {"2024 -2 29 23 00", true},
      {"+2024 +2 +29 +23 +00", false},
      {"2024 02 29 4294967296 00", true},
      {"2024 257 01 12 00", true},  // month 257 is no month (not January)
      {"2024 01 257 12 00", true},  // nor day 257 the first
      {"", true},
      {"   ", true},
  };
  for (const Case& c : cases) {
    ndbc::Counters counters;
    std::string text = std::string(kHeader) + std::string(c.line) + "\n";
    ndbc::PlatformFile file = ndbc::parse_platform_file(text, counters);
    // A line counts as read before it is judged, blank ones included, so reports_read equals the
    // reports kept plus the malformed lines.
    EXPECT_EQ(counters.reports_read, 1u) << c.line;
    EXPECT_EQ(counters.reports_malformed, c.malformed ? 1u : 0u) << c.line;
    EXPECT_EQ(file.reports.size(), c.malformed ? 0u : 1u) << c.line;
  }
}

// The time fields of every form, in one file whose lines change their date
// back and forth, to an invalid date and back: each line's time is that of
// its own fields (or none), whatever date the line before named.
TEST(NdbcPlatformFile, TimeFieldsOfEveryFormLineAfterLine) {
  struct Case {
    std::string_view line;
    // Absent where the line must give no report.
    std::optional<s3::Instant> time;
  };
  // Leading zeros do not change a value, whether the field has nine digits or ten. The accepted
  // years run from 1678 to 2261, tested on the last minute before and the first minute after each
  // end. 4294967297 is 2^32 + 1, which would pass for month 1 if cut to 32 bits. The valid lines
  // between the invalid ones show that a rejected date leaves nothing behind for the next line.
  const Case cases[] = {
      {"2024 02 29 23 59", at(2024, 2, 29, 23, 59)},
      {"2024 02 29 00 00", at(2024, 2, 29, 0, 0)},
      {"2024 02 29 24 00", std::nullopt},  // the date held, the hour not
      {"2024 02 29 12 60", std::nullopt},
      {"2024 02 30 12 00", std::nullopt},  // no such date, twice
      {"2024 02 30 12 00", std::nullopt},
      {"2024 02 29 12 00", at(2024, 2, 29, 12, 0)},
      {"2023 02 29 12 00", std::nullopt},
      {"2024 04 31 00 00", std::nullopt},
      {"2024 1 1 0 0", at(2024, 1, 1, 0, 0)},
      {"000002024 000000002 000000029 000000001 000000005", at(2024, 2, 29, 1, 5)},
      {"0000002024 0000000002 0000000029 0000000001 0000000005", at(2024, 2, 29, 1, 5)},
      {"+2024 +2 +29 +1 +5", at(2024, 2, 29, 1, 5)},
      {"-2024 02 29 01 05", std::nullopt},
      {"1677 12 31 23 59", std::nullopt},
      {"1678 01 01 00 00", at(1678, 1, 1, 0, 0)},
      {"2261 12 31 23 59", at(2261, 12, 31, 23, 59)},
      {"2262 01 01 00 00", std::nullopt},
      {"999999999 01 01 00 00", std::nullopt},
      {"2147483648 01 01 00 00", std::nullopt},
      {"2024 4294967297 01 00 00", std::nullopt},
      {"2024 01 01 4294967296 00", std::nullopt},
      {"2024 0x1 01 00 00", std::nullopt},
      {"2024 01 01 00 5.", std::nullopt},
      {"2024 02 29 01 05", at(2024, 2, 29, 1, 5)},
  };
  std::string text(kHeader);
  // The line stops after WDIR and WSPD; columns missing at the end do not make it malformed.
  for (const Case& c : cases) text += std::string(c.line) + " 90 5.0\n";
  ndbc::Counters counters;
  const ndbc::PlatformFile file = ndbc::parse_platform_file(text, counters);
  EXPECT_EQ(counters.reports_read, std::size(cases));
  std::size_t next = 0;
  for (const Case& c : cases) {
    if (!c.time) continue;
    // Stops the test before the index below could run past the end.
    ASSERT_LT(next, file.reports.size()) << c.line;
    EXPECT_EQ(file.reports[next++].time, *c.time) << c.line;
  }
  EXPECT_EQ(next, file.reports.size());
  EXPECT_EQ(counters.reports_malformed, std::size(cases) - next);
}

TEST(NdbcPlatformFile, ValueTokens) {
  ndbc::Counters counters;
  // The first three lines differ only in the PRES word: MM, mm and M all mean no value. In the
  // fourth, 9999 is an ordinary number and is kept, while nan (ATMP) and inf (DEWP) become absent
  // because they are not finite.
  std::string text = std::string(kHeader) +
                     "2024 01 01 00 00 90 5.0 MM MM MM MM MM MM 20.0 MM 10.0\n"
                     "2024 01 01 00 10 90 5.0 MM MM MM MM MM mm 20.0 MM 10.0\n"
                     "2024 01 01 00 20 90 5.0 MM MM MM MM MM M 20.0 MM 10.0\n"
                     "2024 01 01 00 30 90 5.0 MM MM MM MM MM 9999 nan MM inf\n"
                     "2024 01 01 00 40\n";
  ndbc::PlatformFile file = ndbc::parse_platform_file(text, counters);
  ASSERT_EQ(file.reports.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(file.reports[i].pres) << i;
  EXPECT_EQ(file.reports[0].atmp, 20.0);
  EXPECT_EQ(file.reports[0].dewp, 10.0);
  EXPECT_EQ(file.reports[3].pres, 9999.0);
  EXPECT_FALSE(file.reports[3].atmp);
  EXPECT_FALSE(file.reports[3].dewp);
  // A line that ends after its minute is still a report, with a time and no values.
  EXPECT_EQ(file.reports[4], (ndbc::Report{.time = at(2024, 1, 1, 0, 40)}));
  EXPECT_EQ(counters.reports_malformed, 0u);
}

TEST(NdbcPlatformFile, Headers) {
  struct Case {
    std::string_view text;
    std::uint64_t without_header;
    std::uint64_t read;
  };
  // Column names are matched with their case, but none, one or two '#' before YY make no
  // difference. If the first line lacks a time column, the file is counted once and none of its
  // lines is read, so they do not show up as malformed. An empty text is not counted as lacking a
  // header.
  const Case cases[] = {
      {"2024 01 01 00 00 90 5.0\n2024 01 01 00 10 90 5.0\n", 1, 0},  // data first
      {"#yy MM DD hh mm\n2024 01 01 00 00\n", 1, 0},                 // year in lower case
      {"##YY MM DD hh mm\n2024 01 01 00 00\n", 0, 1},
      {"YY MM DD hh mm\n2024 01 01 00 00\n", 0, 1},
      {"#YY MM DD hh\n2024 01 01 00 00\n", 1, 0},  // no minute column
      {"", 0, 0},
      {"#YY MM DD hh mm\n#second header\n\n2024 01 01 00 00\n", 0, 2},  // blank line is read
  };
  for (const Case& c : cases) {
    ndbc::Counters counters;
    ndbc::parse_platform_file(c.text, counters);
    EXPECT_EQ(counters.files_without_standard_header, c.without_header) << c.text;
    EXPECT_EQ(counters.reports_read, c.read) << c.text;
  }
}

TEST(NdbcPlatformFile, ColumnsFoundByName) {
  // The time columns in another order, no value columns at all.
  ndbc::Counters counters;
  // MM and mm are told apart only by case, so 05 is the minute and 12 the month. The carriage
  // return must not become part of the name YY or of the year 2023.
  ndbc::PlatformFile file =
      ndbc::parse_platform_file("mm hh DD MM YY\r\n05 23 31 12 2023\r\n", counters);
  ASSERT_EQ(file.reports.size(), 1u);
  EXPECT_EQ(file.reports[0], (ndbc::Report{.time = at(2023, 12, 31, 23, 5)}));
  EXPECT_EQ(file.latest, at(2023, 12, 31, 23, 5));
}

TEST(NdbcPlatformFile, IdentifierFromTheName) {
  EXPECT_EQ(ndbc::platform_id_of("41001.txt"), "41001");
  EXPECT_EQ(ndbc::platform_id_of("abc.txt"), "ABC");
  // Only one ".txt" is taken off the end, and the rest is put in upper case.
  EXPECT_EQ(ndbc::platform_id_of("x.txt.txt"), "X.TXT");
  EXPECT_EQ(ndbc::platform_id_of("notes.md"), "");
}

TEST(NdbcPlatformFile, WordsOutsideAsciiAndInvalidBytes) {
  // Each line's bytes parse as the same line with invalid UTF-8 replaced;
  // Unicode white space separates words wherever it stands.
  struct Case {
    std::string_view what;
    std::string line;
    std::optional<double> pres;
    std::optional<double> dewp;
  };
  // Ends just before PRES, so the first word a case adds is the pressure.
  const std::string head = "2024 01 01 00 00 90 5.0 MM MM MM MM MM ";
  // U+0085 (C2 85) is white space and splits the value: PRES is 10, 00.0 becomes ATMP, 20.0 WTMP,
  // and DEWP falls on the MM. The byte FF is no separator, so its word stays whole, is no number,
  // and the later columns keep their places. The literals are broken after an escape because a hex
  // escape takes in every hex digit that follows: "\xA020" would be one escape.
  const Case cases[] = {
      {"no-break space between words",
       head + "1000.0\xC2\xA0"
              "20.0 MM 10.0",
       1000.0, 10.0},
      {"em space before the minute",
       "2024 01 01 00\xE2\x80\x83"
       "00 90 5.0 MM MM MM MM MM 1000.0 "
       "20.0 MM 10.0",
       1000.0, 10.0},
      {"next line inside a value",
       head + "10\xC2\x85"
              "00.0 20.0 MM 10.0",
       10.0, std::nullopt},
      {"invalid byte inside a value",
       head + "10\xFF"
              "00.0 20.0 MM 10.0",
       std::nullopt, 10.0},
      {"lone continuation byte as a word", head + "\x80 20.0 MM 10.0", std::nullopt, 10.0},
      {"outside ASCII after the last column", head + "1000.0 20.0 MM 10.0 \xC3\xA9\xFF", 1000.0,
       10.0},
      {"cut short in a sequence", head + "1000.0 20.0 MM 10.0\xE2\x80", 1000.0, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string bytes = std::string(kHeader) + c.line + "\n";
    ndbc::Counters raw_counts, text_counts;
    const ndbc::PlatformFile raw = ndbc::parse_platform_file(bytes, raw_counts);
    const ndbc::PlatformFile text =
        ndbc::parse_platform_file(sl_nexrad::text::lossy_utf8(bytes), text_counts);
    // A bad byte costs at most a value, not the line.
    ASSERT_EQ(raw.reports.size(), 1u) << c.what;
    EXPECT_EQ(raw.reports, text.reports) << c.what;
    EXPECT_EQ(raw.reports[0].pres, c.pres) << c.what;
    EXPECT_EQ(raw.reports[0].dewp, c.dewp) << c.what;
    EXPECT_EQ(raw.reports[0].time, at(2024, 1, 1, 0, 0)) << c.what;
  }
}

TEST(NdbcPlatformFile, ReportLinesOfAnyPartOfTheFile) {
  // The data lines after the header give, part by part, what the whole file
  // gives: each part of whole lines on its own.
  const std::string text = sl_testing::slurp(sl_testing::sample("ndbc/41002.txt"));
  ndbc::Counters whole_counts;
  const ndbc::PlatformFile whole = ndbc::parse_platform_file(text, whole_counts);
  const std::size_t feed = text.find('\n');
  // The layout is taken from the first line without its line feed.
  const auto layout = ndbc::platform_layout_of(text.substr(0, feed));
  ASSERT_TRUE(layout);
  const std::string_view rest = std::string_view(text).substr(feed + 1);
  // One past a line feed, so the second part starts at the start of a line. If none were found,
  // npos + 1 would wrap to 0 and the second part would hold everything.
  const std::size_t middle = rest.find('\n', rest.size() / 2) + 1;
  std::vector<ndbc::Report> reports;
  ndbc::Counters counts;
  const auto keep = [&](const ndbc::Report& r) { reports.push_back(r); };
  // Both calls add to the same counters and vector, so the parts must be parsed in file order to
  // match the whole.
  ndbc::parse_report_lines(rest.substr(0, middle), *layout, counts, keep);
  ndbc::parse_report_lines(rest.substr(middle), *layout, counts, keep);
  EXPECT_EQ(reports, whole.reports);
  EXPECT_EQ(counts.reports_read, whole_counts.reports_read);
  EXPECT_FALSE(ndbc::platform_layout_of("#YY MM DD hh"));
}

TEST(NdbcPlatformFile, ValuesAreThoseOfTheNumberParser) {
  // Plain decimals of every length up to past 15 digits, with and without
  // sign and point, and words of the other forms: each value is bit for bit
  // what parse_f64 gives (absent where that is no finite number).
  std::vector<std::string> words = {"0",   "-0",   "+0.0", "-0.000", "5.",     ".5",     "-.5",
                                    "1e3", "1E-2", "inf",  "-nan",   "0x10",   "1.2.3",  "--1",
                                    "+",   ".",    "-",    "1e400",  "1e-400", "0012.50"};
  std::uint64_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    // A linear congruential step modulo 2^64 from a fixed seed, so each run tests the same words.
    x = x * 6364136223846793005u + 1442695040888963407u;
    const int digits = 1 + static_cast<int>((x >> 33) % 18);
    std::string word = (x >> 60) % 3 == 0 ? "-" : "";
    // The shift stays below 50, within the 64 bits of x.
    for (int d = 0; d < digits; ++d) word += static_cast<char>('0' + (x >> (d * 3 % 50)) % 10);
    // Counts the digits after the point, from 0 to digits + 1, where the last means no point. For
    // 123, 1 gives 12.3, 3 gives .123 and 4 leaves 123.
    const auto point = static_cast<std::size_t>((x >> 40) % (digits + 2));
    if (point <= static_cast<std::size_t>(digits)) word.insert(word.size() - point, ".");
    words.push_back(word);
  }
  for (const std::string& word : words) {
    ndbc::Counters counters;
    const std::string text = "#YY MM DD hh mm PRES\n2024 01 01 00 00 " + word + "\n";
    const ndbc::PlatformFile file = ndbc::parse_platform_file(text, counters);
    ASSERT_EQ(file.reports.size(), 1u) << word;
    const auto full = sl_nexrad::text::parse_f64(word);
    // parse_f64 may itself return an infinity or a NaN, which a report must not carry.
    if (!full || !std::isfinite(*full)) {
      EXPECT_FALSE(file.reports[0].pres) << word;
      continue;
    }
    ASSERT_TRUE(file.reports[0].pres) << word;
    // Comparing bits tells -0 from 0, which == would treat as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*file.reports[0].pres),
              std::bit_cast<std::uint64_t>(*full))
        << word;
  }
}

TEST(NdbcPlatformFile, WordsAcrossEveryBlockBoundary) {
  // The same report with its words shifted across the 64-byte blocks the
  // splitter reads: leading blanks, mixed separators of one to three bytes,
  // words ending at and after a block's last byte, a line ending there.
  const std::string seps[] = {" ", "\t", "  ", "\v \f", "\r\t "};
  // 140 leading blanks are more than two blocks, so each word's start and end pass over a block
  // boundary.
  for (std::size_t lead = 0; lead < 140; ++lead) {
    for (std::size_t k = 0; k < 5; ++k) {
      // With k from 0 to 4, each lead is tried with all five separators.
      const std::string& sep = seps[(lead + k) % 5];
      std::string line(lead, (lead % 2) != 0 ? ' ' : '\t');
      const std::string values[] = {"2024", "02",   "29",     "23",    "59",
                                    "270",  "12.5", "1001.3", "-4.25", "-10"};
      for (const std::string& v : values) line += v + sep;
      // Words beyond the header's ten columns must be ignored.
      if (k % 2 == 1) line += std::string(lead % 7, 'x') + sep + "tail";
      ndbc::Counters counters;
      // With k at 4 the text ends without a line feed, so the last line is closed by the end of
      // the input.
      const std::string text =
          "#YY MM DD hh mm WDIR WSPD PRES ATMP DEWP\n" + line + (k == 4 ? "" : "\n");
      const ndbc::PlatformFile file = ndbc::parse_platform_file(text, counters);
      ASSERT_EQ(file.reports.size(), 1u) << lead << " " << k;
      EXPECT_EQ(file.reports[0],
                (ndbc::Report{270.0, 12.5, 1001.3, -4.25, -10.0, at(2024, 2, 29, 23, 59)}))
          << lead << " " << k;
    }
  }
}

}  // namespace
