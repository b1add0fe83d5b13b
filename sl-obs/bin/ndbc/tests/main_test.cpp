// The start-up words, option errors and exit statuses of the real sl_ndbc,
// from the case folders.

#include <gtest/gtest.h>

#include "sl_testing/case_folders.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(SL_NDBC_TEST_DIR) / "cases";

TEST(NdbcCases, EachFolderRunsAsStated) {
  const std::string usage = sl_testing::replaced(sl_testing::slurp(kCases / "usage.txt"),
                                                 "{archive base}", SL_NDBC_ARCHIVE_BASE);
  const std::size_t ran = sl_testing::run_case_folders(
      kCases, sl_testing::program("sl-obs/bin/ndbc/sl_ndbc"), {{"{usage}", usage}});
  EXPECT_GE(ran, 30u);
}

}  // namespace
