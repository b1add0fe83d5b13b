// The contained reader in the install layout: sl_amv in bin/ finds
// sl_amv_reader in the helper folder, names where it looked when it is
// missing, and refuses one of another build before it runs any of it; with
// its own reader the run gives the table of the build tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "amv_programs.hpp"
#include "sl_testing/ncgen.hpp"
#include "sl_testing/reader_layout.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

TEST(AmvReader, FoundInTheInstallLayoutOfItsOwnBuildAlone) {
  sl_testing::TempDir dir;
  const fs::path granule =
      dir / "in" / "OR_ABI-L2-DMWF-M6C14_G16_s20240020000000_e20240020009000_c20240020015000.nc";
  ASSERT_TRUE(sl_testing::ncgen(
      sl_testing::slurp(fs::path(SL_AMV_TEST_DIR) / "cdl" / "winds_a.cdl"), granule));
  const sl_testing::InstalledProgram laid = sl_testing::install_without_reader(
      dir.path(), amv_test::kProgram, SL_HELPER_FROM_BIN, "sl_amv_reader");
  const std::string expected = (dir / "expected.csv").string();
  const std::string out = (dir / "out.csv").string();
  sl_testing::RunResult r = sl_testing::run(
      {amv_test::kProgram.string(), "table", "--files", granule.string(), "--out", expected});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const sl_testing::RunResult own = sl_testing::run_without_then_with_its_reader(
      laid, amv_test::kReader,
      {laid.program.string(), "table", "--files", granule.string(), "--out", out}, "sl_amv", 1,
      out);
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(sl_testing::slurp(out), sl_testing::slurp(expected));
}

}  // namespace
