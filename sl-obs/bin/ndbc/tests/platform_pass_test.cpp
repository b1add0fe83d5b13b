// One pass over a platform file, read in pieces of any size, against the
// whole-text parse and hourly choice of the same bytes.

#include "platform_pass.hpp"

#include <gtest/gtest.h>

#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_obs/ndbc/platform_file.hpp"
#include "sl_testing/support.hpp"

namespace ndbc = sl_obs::ndbc;
namespace s3 = sl_nexrad::s3;

namespace {

// The real file, then lines that take the other paths: a comment, a blank
// and a malformed line, a CR LF ending, a no-break space between words, an
// invalid byte inside a value, and a last line without its line feed.
std::string odd_file() {
  std::string text = sl_testing::slurp(sl_testing::sample("ndbc/41002.txt"));
  text +=
      "#comment\n"
      "\n"
      "2018 06 16 23 61 90 5.0\n"
      "2018 06 16 23 50  80  3.0  4.0    MM    MM    MM  MM 1016.0  25.0  26.0  17.0\r\n"
      "2018 06 16 22\xC2\xA0"
      "50  80  3.0  4.0    MM    MM    MM  MM 1015.0  24.0  26.0  17.0\n"
      "2018 06 16 21 50  80  3.0  4.0    MM    MM    MM  MM 10\xFF"
      "4.0  24.0  26.0  17.0\n"
      "2018 06 16 20 58  80  3.0";
  return text;
}

const sl_ndbc::HourWindow kWindow{*s3::civil_utc(2018, 6, 16), *s3::civil_utc(2018, 7, 20, 12),
                                  std::chrono::minutes(10)};

struct Expected {
  ndbc::Counters counters;
  ndbc::HourMap hours;
  std::optional<s3::Instant> latest;
};

Expected whole_text(const std::string& bytes) {
  Expected out;
  const ndbc::PlatformFile file =
      ndbc::parse_platform_file(sl_nexrad::text::lossy_utf8(bytes), out.counters);
  out.hours = ndbc::select_hourly_reports(file.reports, kWindow.start, kWindow.end, kWindow.match,
                                          out.counters);
  out.latest = file.latest;
  return out;
}

void expect_same_counts(const ndbc::Counters& got, const ndbc::Counters& want, std::size_t piece) {
  EXPECT_EQ(got.files_without_standard_header, want.files_without_standard_header) << piece;
  EXPECT_EQ(got.reports_read, want.reports_read) << piece;
  EXPECT_EQ(got.reports_malformed, want.reports_malformed) << piece;
  EXPECT_EQ(got.reports_in_window, want.reports_in_window) << piece;
  EXPECT_EQ(got.reports_not_nearest_hour, want.reports_not_nearest_hour) << piece;
}

}  // namespace

TEST(NdbcPlatformPass, AnyPieceSizeGivesTheWholeTextResult) {
  sl_testing::TempDir dir;
  const std::string bytes = odd_file();
  sl_testing::spit(dir / "41002.txt", bytes);
  const Expected want = whole_text(bytes);
  ASSERT_GT(want.hours.size(), 700u);
  ASSERT_EQ(want.counters.reports_malformed, 2u);
  for (std::size_t piece : {1, 7, 100, 4096, 65536, 1 << 22}) {
    ndbc::Counters counters;
    auto pass = sl_ndbc::pass_platform_file(dir / "41002.txt", sl_store::files::kNoCap, kWindow,
                                            counters, piece);
    ASSERT_TRUE(pass) << piece;
    EXPECT_EQ(pass->bytes, bytes.size()) << piece;
    EXPECT_EQ(pass->sha256, s3::hex_sha256(bytes)) << piece;
    EXPECT_EQ(pass->latest, want.latest) << piece;
    expect_same_counts(counters, want.counters, piece);
    ASSERT_EQ(pass->hours.size(), want.hours.size()) << piece;
    for (std::size_t i = 0; i < want.hours.size(); ++i) {
      EXPECT_EQ(pass->hours[i].first, want.hours[i].first) << piece << " " << i;
      EXPECT_EQ(pass->hours[i].second.distance_s, want.hours[i].second.distance_s) << piece;
      EXPECT_EQ(pass->hours[i].second.report, want.hours[i].second.report) << piece << " " << i;
    }
  }
}

TEST(NdbcPlatformPass, HeaderlessEmptyAndUnparsedFiles) {
  sl_testing::TempDir dir;
  struct Case {
    std::string_view what;
    std::string bytes;
    bool parse;
    std::uint64_t without_header;
  };
  const std::string data = "2018 06 16 23 50 80 3.0\n";
  const Case cases[] = {
      {"no header: counted once, no line read", data + data, true, 1},
      {"an empty file changes no counter", "", true, 0},
      {"a header only", "#YY MM DD hh mm", true, 0},
      {"read through only", "#YY MM DD hh mm\n" + data, false, 0},
  };
  for (const Case& c : cases) {
    sl_testing::spit(dir / "f.txt", c.bytes);
    ndbc::Counters counters;
    std::optional<sl_ndbc::HourWindow> window;
    if (c.parse) window = kWindow;
    auto pass =
        sl_ndbc::pass_platform_file(dir / "f.txt", sl_store::files::kNoCap, window, counters, 5);
    ASSERT_TRUE(pass) << c.what;
    EXPECT_EQ(pass->bytes, c.bytes.size()) << c.what;
    EXPECT_TRUE(pass->hours.empty()) << c.what;
    EXPECT_EQ(counters.files_without_standard_header, c.without_header) << c.what;
    EXPECT_EQ(counters.reports_read, 0u) << c.what;
    EXPECT_EQ(pass->sha256.empty(), !c.parse || c.without_header > 0) << c.what;
  }
}

TEST(NdbcPlatformPass, ReadFailuresAreThoseOfTheWholeFileRead) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "f.txt", "#YY MM DD hh mm\n2018 06 16 23 50\n");
  for (bool parse : {true, false}) {
    std::optional<sl_ndbc::HourWindow> window;
    if (parse) window = kWindow;
    ndbc::Counters counters;
    auto over = sl_ndbc::pass_platform_file(dir / "f.txt", 10, window, counters, 4);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message("f"),
              sl_store::files::read_file(dir / "f.txt", 10).error().message("f"));
    auto missing = sl_ndbc::pass_platform_file(dir / "none.txt", 10, window, counters, 4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_errno, ENOENT);
    auto directory = sl_ndbc::pass_platform_file(dir.path(), 1 << 20, window, counters, 4);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().os_errno, EISDIR);
  }
  // A device that never ends stops one byte past the cap, parsed or not.
  ndbc::Counters counters;
  auto endless = sl_ndbc::pass_platform_file("/dev/zero", 1 << 16, kWindow, counters, 4096);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message("z"), "z: the file holds more than the limit of 65536 bytes");
}
