// The compact time forms of client identifiers and archive stamps.

#include "sl_obs/seam.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

TEST(SeamCompact, NanosecondsInNineDigits) {
  const auto t = *sl_nexrad::s3::civil_utc(2024, 1, 2, 3) + minutes(4) + seconds(5);
  EXPECT_EQ(sl_obs::seam::compact_time_ns(t + nanoseconds(123456789)), "20240102030405123456789");
  EXPECT_EQ(sl_obs::seam::compact_time_ns(t + nanoseconds(7)), "20240102030405000000007");
  EXPECT_EQ(sl_obs::seam::stamp_time_ns(t), "20240102T030405000000000");
  EXPECT_EQ(sl_obs::seam::stamp_time_ns(t + nanoseconds(999999999)), "20240102T030405999999999");
  EXPECT_EQ(sl_obs::seam::compact_time_ns(t).size(), 23u);
}

TEST(SeamSeconds, WholeSecondsPlusTheNanosecondsOverABillion) {
  EXPECT_EQ(sl_obs::seam::seconds_of(nanoseconds(0)), 0.0);
  EXPECT_EQ(sl_obs::seam::seconds_of(milliseconds(1500)), 1.5);
  EXPECT_EQ(sl_obs::seam::seconds_of(seconds(3) + nanoseconds(1)), 3.0 + 1 / 1e9);
  const nanoseconds long_run = hours(24 * 400) + nanoseconds(123456789);
  EXPECT_EQ(sl_obs::seam::seconds_of(long_run), 34560000.0 + 0.123456789);
  EXPECT_GE(sl_obs::seam::seconds_since(steady_clock::now()), 0.0);
}

}  // namespace
