// The start-up words, option errors and exit statuses of the real
// sl_gnssro, from the case folders.

#include <gtest/gtest.h>

#include "sl_testing/case_folders.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(SL_GNSSRO_TEST_DIR) / "cases";

TEST(GnssroCases, EachFolderRunsAsStated) {
  const std::string usage = sl_testing::slurp(kCases / "usage.txt");
  const std::size_t ran = sl_testing::run_case_folders(
      kCases, sl_testing::program("sl-obs/bin/gnssro/sl_gnssro"), {{"{usage}", usage}});
  EXPECT_GE(ran, 57u);
}

TEST(GnssroCases, UsageHasThirtyFourLines) {
  const std::string usage = sl_testing::slurp(kCases / "usage.txt");
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 34);
  EXPECT_NE(usage.find("into a `nimbo-obs.table.v2` CSV\n"), std::string::npos);
}

}  // namespace
