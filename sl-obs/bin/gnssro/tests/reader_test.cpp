// The contained reader in the install layout: sl_gnssro in bin/ finds
// sl_gnssro_reader in the helper folder, names where it looked when it is
// missing, and refuses one of another build before it runs any of it, on
// either table route; with its own reader the run gives the table of the
// build tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "atmprf_fixture.hpp"
#include "gnssro_programs.hpp"
#include "l2a_fixture.hpp"
#include "sl_testing/reader_layout.hpp"
#include "sl_testing/support.hpp"
#include "sl_testing/tar_builder.hpp"

namespace fs = std::filesystem;

namespace {

TEST(GnssroReader, FoundInTheInstallLayoutOfItsOwnBuildAlone) {
  sl_testing::TempDir dir;
  const fs::path l2a = dir / "in" / "good.nc";
  fs::create_directories(l2a.parent_path());
  ASSERT_TRUE(gnssro_test::write_l2a({}, l2a));
  // A classic member and a netCDF-4 one: both are read by the reader.
  const std::string classic = gnssro_test::atmprf_bytes({}, dir / "classic.nc");
  const std::string nc4 = gnssro_test::atmprf_bytes({}, dir / "nc4.nc", "nc4");
  ASSERT_FALSE(classic.empty());
  ASSERT_FALSE(nc4.empty());
  const fs::path tarball = dir / "in" / "day.tar";
  sl_testing::spit(
      tarball, sl_testing::tar_bytes({{"2026/244/atmPrf_C2E1.2026.244.12.30.G05_0001_nc", classic},
                                      {"2026/244/atmPrf_C2E1.2026.244.12.31.G05_0001_nc", nc4}}));
  const sl_testing::InstalledProgram laid = sl_testing::install_without_reader(
      dir.path(), gnssro_test::kProgram, SL_HELPER_FROM_BIN, "sl_gnssro_reader");

  struct Route {
    const char* option;
    fs::path input;
  };
  for (const Route& route : {Route{"--files", l2a}, Route{"--tarballs", tarball}}) {
    SCOPED_TRACE(route.option);
    const std::string expected = (dir / "expected.csv").string();
    const std::string out = (dir / "out.csv").string();
    fs::remove(laid.reader);
    fs::remove(out);
    sl_testing::RunResult r =
        sl_testing::run({gnssro_test::kProgram.string(), "table", route.option,
                         route.input.string(), "--out", expected});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const sl_testing::RunResult own = sl_testing::run_without_then_with_its_reader(
        laid, gnssro_test::kReader,
        {laid.program.string(), "table", route.option, route.input.string(), "--out", out},
        "sl_gnssro", 1, out);
    EXPECT_EQ(own.exit_code, 0) << own.err;
    EXPECT_EQ(sl_testing::slurp(out), sl_testing::slurp(expected));
  }
}

}  // namespace
