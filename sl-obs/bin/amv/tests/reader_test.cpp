// The contained reader in the install layout: sl_amv in bin/ finds
// sl_amv_reader in the helper folder, names where it looked when it is
// missing, and refuses one of another build before it runs any of it; with
// its own reader the run gives the table of the build tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sl_testing/ncgen.hpp"
#include "sl_testing/reader_layout.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kBuiltProgram = sl_testing::program("sl-obs/bin/amv/sl_amv");
const fs::path kBuiltReader = sl_testing::program("sl-obs/bin/amv/sl_amv_reader");

TEST(AmvReader, FoundInTheInstallLayoutOfItsOwnBuildAlone) {
  sl_testing::TempDir dir;
  const fs::path granule =
      dir / "in" / "OR_ABI-L2-DMWF-M6C14_G16_s20240020000000_e20240020009000_c20240020015000.nc";
  ASSERT_TRUE(sl_testing::ncgen(
      sl_testing::slurp(fs::path(SL_AMV_TEST_DIR) / "cdl" / "winds_a.cdl"), granule));
  const sl_testing::InstalledProgram laid = sl_testing::install_without_reader(
      dir.path(), kBuiltProgram, SL_HELPER_FROM_BIN, "sl_amv_reader");
  const std::string expected = (dir / "expected.csv").string();
  const std::string out = (dir / "out.csv").string();
  sl_testing::RunResult r = sl_testing::run(
      {kBuiltProgram.string(), "table", "--files", granule.string(), "--out", expected});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> table = {laid.program.string(), "table", "--files",
                                          granule.string(),      "--out", out};

  r = sl_testing::run(table);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "sl_amv: " + laid.reader.string() +
                       ": cannot start the contained reader: No such file or directory (os error "
                       "2)\n");
  EXPECT_FALSE(fs::exists(out));

  const sl_testing::Revisions revisions =
      sl_testing::copy_of_another_build(kBuiltReader, laid.reader);
  r = sl_testing::run(table);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "sl_amv: " + laid.reader.string() +
                       ": the contained reader is of another build (revision " + revisions.theirs +
                       ", this program's " + revisions.ours + ")\n");
  EXPECT_FALSE(fs::exists(out));

  fs::remove(laid.reader);
  fs::copy_file(kBuiltReader, laid.reader);
  r = sl_testing::run(table);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sl_testing::slurp(out), sl_testing::slurp(expected));
}

}  // namespace
