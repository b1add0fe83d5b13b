// Options::parse: the values stored (the refusals are in the case folders).

#include "options.hpp"

#include <gtest/gtest.h>

namespace {

sl_ndbc::Result<sl_ndbc::Options> parse(std::vector<std::string> args) {
  return sl_ndbc::Options::parse(args, "usage\n");
}

TEST(NdbcOptions, ValuesAsStored) {
  // An option takes the next word whatever it looks like, so --out stores "--limit". An empty
  // --start is stored as an empty string, which differs from an option not given. Station names
  // are trimmed and upper-cased, and blank entries dropped.
  auto o = parse({"--limit", "+5", "--request-pause-ms", "0", "--match-minutes", "+7", "--stations",
                  " 41001, ,burl1 ", "--out", "--limit", "--start", ""});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->limit, 5u);
  EXPECT_EQ(o->request_pause_ms, 0u);
  EXPECT_EQ(o->match_minutes, 7);
  EXPECT_EQ(o->stations, (std::vector<std::string>{"41001", "BURL1"}));
  EXPECT_EQ(o->out, "--limit");
  EXPECT_EQ(o->start, "");
  EXPECT_FALSE(o->archive);
}

// The second list replaces the first instead of adding to it, while repeats inside one list are
// kept.
TEST(NdbcOptions, ARepeatedOptionReplacesTheEarlierValue) {
  auto o = parse({"--stations", "a1,b2", "--stations", "c3,c3", "--limit", "1", "--limit", "2"});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->stations, (std::vector<std::string>{"C3", "C3"}));
  EXPECT_EQ(o->limit, 2u);
}

TEST(NdbcOptions, MatchMinutesBounds) {
  for (std::string_view v : {"1", "30"}) EXPECT_TRUE(parse({"--match-minutes", std::string(v)}));
  // Each of these parses as a signed 64-bit number, so the range check is what refuses it.
  for (std::string_view v : {"0", "31", "-3", "9223372036854775807"}) {
    auto o = parse({"--match-minutes", std::string(v)});
    ASSERT_FALSE(o) << v;
    EXPECT_EQ(o.error().message, "--match-minutes must lie in [1, 30]");
  }
  // One more than the signed 64-bit maximum no longer parses, hence the other message.
  auto o = parse({"--match-minutes", "9223372036854775808"});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "--match-minutes expects a count, got \"9223372036854775808\"");
}

TEST(NdbcOptions, RequestPauseBoundsAreWhatThePauseCanHold) {
  auto most = parse({"--request-pause-ms", "9223372036854775807"});
  ASSERT_TRUE(most) << most.error().message;
  EXPECT_EQ(most->request_pause_ms, 9223372036854775807u);
  // Both still fit an unsigned 64-bit number, so they are refused by range and not as unreadable
  // counts.
  for (std::string_view v : {"9223372036854775808", "18446744073709551615"}) {
    auto o = parse({"--request-pause-ms", std::string(v)});
    ASSERT_FALSE(o) << v;
    EXPECT_EQ(o.error().message, "--request-pause-ms must lie in [0, 9223372036854775807]");
  }
}

}  // namespace
