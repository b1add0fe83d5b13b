// The option record of sl_gnssro: list options, tokens and the day range.

#include "options.hpp"

#include <gtest/gtest.h>

namespace {

using sl_gnssro::Options;
using namespace std::chrono;

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failed parse the caller goes on with default options.
Options parsed(std::vector<std::string> args) {
  auto o = Options::parse(args);
  EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().message);
  return o ? *o : Options{};
}

// List values are split at commas, blanks around a piece are trimmed and empty pieces dropped, so
// ",x.tar.gz," is one file. A repeated --files adds to the list, while a repeated --missions
// discards the earlier one; without it, three missions apply.
TEST(GnssroOptions, ListOptionsAppendAndMissionsReplace) {
  Options o = parsed({"--files", "a.nc, b.nc", "--tarballs", ",x.tar.gz,", "--files", "c.nc",
                      "--missions", "cosmic2,paz", "--missions", " PAZ "});
  EXPECT_EQ(o.files, (std::vector<std::string>{"a.nc", "b.nc", "c.nc"}));
  EXPECT_EQ(o.tarballs, (std::vector<std::string>{"x.tar.gz"}));
  EXPECT_EQ(o.missions(), (std::vector<std::string>{"paz"}));
  EXPECT_EQ(parsed({}).missions(), (std::vector<std::string>{"cosmic2", "paz", "kompsat5"}));
}

TEST(GnssroOptions, TokensAndNumbersAreStoredNormalised) {
  // Covers a plus sign, an exponent and a negative value, whose leading dash must not make it look
  // like an option.
  Options o = parsed({"--mission", " COSMIC2 ", "--center", "Ucar", "--limit", "+7",
                      "--min-altitude-m", "-500", "--level-step-m", "1e2", "--mission", "metop"});
  EXPECT_EQ(o.mission, "metop");  // a repeated option replaces the earlier value
  EXPECT_EQ(o.center, "ucar");
  EXPECT_EQ(o.limit, 7u);
  EXPECT_EQ(o.min_altitude_m, -500.0);
  EXPECT_EQ(o.level_step_m, 100.0);
  // Checked directly, since in the record above the later --mission has replaced this value.
  EXPECT_EQ(*sl_gnssro::token(" COSMIC2 ", "--mission"), "cosmic2");
}

// A non-empty error means the range must be refused with exactly that message; days is then not
// looked at.
struct DaysCase {
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::vector<std::string> days;  // "%Y-%m-%d", or empty with an error
  std::string error;
};

TEST(GnssroOptions, DaysAsATable) {
  // Ranges count whole days and include both ends. The first row starts at 23:59:59 and ends on
  // the same date, which is one day and not a reversed range. 2024 is a leap year, so February 29
  // appears. A date such as September 31 is refused, not carried into October.
  const std::vector<DaysCase> cases = {
      {"2026-09-01T23:59:59Z", "2026-09-01", {"2026-09-01"}, ""},
      {" 2026-09-01 ", "20260903T000000", {"2026-09-01", "2026-09-02", "2026-09-03"}, ""},
      {"2026-12-31", "2027-01-01", {"2026-12-31", "2027-01-01"}, ""},
      {"2024-02-28", "2024-03-01", {"2024-02-28", "2024-02-29", "2024-03-01"}, ""},
      {"2026-09-02", "2026-09-01", {}, "--end 2026-09-01 precedes --start 2026-09-02"},
      {std::nullopt, "2026-09-01", {}, "--start is required"},
      {"2026-09-01", std::nullopt, {}, "--end is required"},
      {"2026-9-1",
       "2026-09-01",
       {},
       "unparseable time \"2026-9-1\": expected 2023-05-20T20:00:00Z or 20230520T200000"},
      {"2026-09-01",
       "2026-09-31",
       {},
       "unparseable time \"2026-09-31\": expected 2023-05-20T20:00:00Z or 20230520T200000"},
  };
  for (const DaysCase& c : cases) {
    Options o;
    o.start = c.start;
    o.end = c.end;
    auto days = o.days();
    if (!c.error.empty()) {
      ASSERT_FALSE(days.has_value()) << c.start.value_or("-");
      EXPECT_EQ(days.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(days.has_value()) << days.error().message;
    std::vector<std::string> texts;
    for (auto d : *days) texts.push_back(sl_gnssro::day_text(d));
    EXPECT_EQ(texts, c.days) << *c.start;
  }
}

}  // namespace
