/*
 * Checks how Options::parse turns an argument list into option fields or an error message, and
 * what usage_text prints. Arguments are read from left to right, and the first bad one ends the
 * parse. Only the form of a value is judged here: names of collections, times and required options
 * pass through for the commands to check.
 */
#include "options.hpp"

#include <gtest/gtest.h>

namespace {

// The short usage text makes it plain which errors carry the usage: those for unknown options end
// with it, the others do not.
sl_igra2::Result<sl_igra2::Options> parse(std::vector<std::string> args) {
  return sl_igra2::Options::parse(args, "USAGE\n");
}

}  // namespace

// A leading plus sign is accepted in a count, and a pause of 0 is valid although a limit of 0 is
// not. --mandatory-only takes no value, so the argument after it is read as an option again.
TEST(Igra2Options, EveryFieldFromItsOption) {
  auto o = parse({"--archive",
                  "a",
                  "--collection",
                  "zzz",
                  "--stations",
                  "x1",
                  "--limit",
                  "+3",
                  "--request-pause-ms",
                  "0",
                  "--out",
                  "o",
                  "--zips",
                  "z",
                  "--start",
                  "s",
                  "--end",
                  "e",
                  "--mandatory-only",
                  "--fetch-record",
                  "f",
                  "--station-list",
                  "l",
                  "--file",
                  "c",
                  "--record",
                  "r"});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->archive, "a");
  EXPECT_EQ(o->collection, "zzz");  // checked only by list and fetch
  EXPECT_EQ(o->stations, std::vector<std::string>{"X1"});
  EXPECT_EQ(o->limit, 3u);
  EXPECT_EQ(o->request_pause_ms, 0u);
  EXPECT_EQ(o->out, "o");
  EXPECT_EQ(o->zips, "z");
  EXPECT_EQ(o->start, "s");
  EXPECT_EQ(o->end, "e");
  EXPECT_TRUE(o->mandatory_only);
  EXPECT_EQ(o->fetch_record, "f");
  EXPECT_EQ(o->station_list, "l");
  EXPECT_EQ(o->file, "c");
  EXPECT_EQ(o->record, "r");

  // No arguments at all is a valid parse that leaves the fields unset.
  auto empty = parse({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->limit || empty->stations || empty->out || empty->mandatory_only);
}

// The first list splits into three pieces; the middle one is only blanks and is dropped. A second
// --stations replaces the first instead of adding to it, and ids that become equal by upper-casing
// are both kept.
TEST(Igra2Options, StationsAreSplitTrimmedUpperCasedAndReplaced) {
  auto o = parse({"--stations", " usm00070026 , \t ,usm00072365 "});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->stations, (std::vector<std::string>{"USM00070026", "USM00072365"}));
  auto twice = parse({"--stations", "a1,b2", "--stations", "c3"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->stations, std::vector<std::string>{"C3"});
  auto repeats = parse({"--stations", "a1,A1"});
  ASSERT_TRUE(repeats);
  EXPECT_EQ(repeats->stations, (std::vector<std::string>{"A1", "A1"}));
}

// The argument after --out is taken as its value even when it looks like an option, so no limit is
// set here.
TEST(Igra2Options, ValueAfterValueTakingOptionIsAValue) {
  auto o = parse({"--out", "--limit"});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->out, "--limit");
  EXPECT_FALSE(o->limit);
}

TEST(Igra2Options, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 18446744073709551616 is 2 to the 64th, one more than an unsigned 64-bit count can hold, and is
  // refused rather than wrapped. Upper-casing leaves the two bytes of the accented letter alone.
  // Of "a1,b-2,c_3" only the first bad id is named, and in the last case the bad limit hides the
  // unknown option behind it.
  const std::vector<Case> cases = {
      {{"--limit", "0"}, "--limit must be positive"},
      {{"--limit", "3x"}, "--limit expects a count, got \"3x\""},
      {{"--limit", "-3"}, "--limit expects a count, got \"-3\""},
      {{"--limit", ""}, "--limit expects a count, got \"\""},
      {{"--limit", "18446744073709551616"},
       "--limit expects a count, got \"18446744073709551616\""},
      {{"--request-pause-ms", "+"}, "--request-pause-ms expects milliseconds, got \"+\""},
      {{"--stations", ",,"}, "--stations named no station"},
      {{"--stations", " , "}, "--stations named no station"},
      {{"--stations", "usm0007002\xC3\xA9"},
       "station \"USM0007002\xC3\xA9\" may carry only letters and digits; it is concatenated into "
       "an archive URL"},
      {{"--stations", "a1,b-2,c_3"},
       "station \"B-2\" may carry only letters and digits; it is concatenated into an archive URL"},
      {{"--stations"}, "--stations needs a value"},
      {{"--mandatory-only", "--record"}, "--record needs a value"},
      {{"-h"}, "unknown option \"-h\"\n\nUSAGE\n"},
      {{"list"}, "unknown option \"list\"\n\nUSAGE\n"},
      {{"--limit", "0", "--bogus"}, "--limit must be positive"},
  };
  for (const Case& c : cases) {
    auto o = parse(c.args);
    ASSERT_FALSE(o) << c.message;
    EXPECT_EQ(o.error().message, c.message);
  }
}

TEST(Igra2Options, UsageNamesTheArchiveOrigin) {
  // The default URL is broken over two lines behind "/data/", so the search text must contain the
  // line break and the indent too.
  std::string usage = sl_igra2::usage_text("https://example.test");
  EXPECT_NE(usage.find("  --archive URL          default: https://example.test/data/\n"
                       "                         integrated-global-radiosonde-archive/access\n"),
            std::string::npos);
  EXPECT_TRUE(usage.ends_with("the record written beside it\n"));
}
