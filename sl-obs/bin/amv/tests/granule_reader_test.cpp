// The granules read ahead on a thread of their own give, granule by
// granule, what a reading here gives, and nothing after a failure.

#include "granule_reader.hpp"

#include <gtest/gtest.h>

#include "amv_programs.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_testing/ncgen.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using sl_amv::GranuleOpening;
using sl_amv::ReadStep;
using sl_sat::dmw::DmwCounts;
using sl_sat::dmw::DmwVector;

namespace {

const fs::path kCdl = fs::path(SL_AMV_TEST_DIR) / "cdl";
const std::string kA =
    "OR_ABI-L2-DMWF-M6C14_G16_s20240020000000_e20240020009000_c20240020015000.nc";
const std::string kB =
    "OR_ABI-L2-DMWF-M6C08_G18_s20240020000000_e20240020009000_c20240020016000.nc";

// The granules are read in children of the built reader.
sl_store::child::Settings worker() { return sl_amv::granule_worker(amv_test::kReader); }

// The latitudes of the kept vectors, in order, and the counts of a granule
// read here.
std::pair<std::vector<double>, DmwCounts> read_here(const fs::path& path) {
  auto granule = sl_sat::dmw::read_dmw_granule(path);
  EXPECT_TRUE(granule) << granule.error().message;
  std::vector<double> lats;
  for (const DmwVector& v : granule->vectors) lats.push_back(v.lat);
  return {lats, granule->counts};
}

}  // namespace

TEST(GranuleReader, StepsComeGranuleByGranuleAndEndAtTheFirstFailure) {
  sl_testing::TempDir dir;
  ASSERT_TRUE(sl_testing::ncgen(sl_testing::slurp(kCdl / "winds_a.cdl"), dir / kA));
  ASSERT_TRUE(sl_testing::ncgen(sl_testing::slurp(kCdl / "winds_b.cdl"), dir / kB));
  const std::vector<fs::path> paths = {dir / kA, dir / kB, dir / kA, dir / "missing" / kB,
                                       dir / kB};
  std::vector<std::pair<std::vector<double>, DmwCounts>> expected;
  for (std::size_t i = 0; i < 3; ++i) expected.push_back(read_here(paths[i]));
  sl_amv::GranuleReader reader(worker(), paths);
  ASSERT_TRUE(reader.started());
  for (std::size_t i = 0; i < 3; ++i) {
    auto opening = std::get<sl_nexrad::s3::Result<GranuleOpening>>(reader.next());
    ASSERT_TRUE(opening) << opening.error().message;
    const std::string bytes = sl_testing::slurp(paths[i]);
    EXPECT_EQ(opening->size, bytes.size());
    EXPECT_EQ(opening->sha256, sl_nexrad::s3::hex_sha256(bytes));
    EXPECT_EQ(opening->name.band, i == 1 ? 8 : 14);
    std::vector<double> lats;
    for (;;) {
      ReadStep step = reader.next();
      if (auto* kept = std::get_if<std::vector<DmwVector>>(&step)) {
        for (const DmwVector& v : *kept) lats.push_back(v.lat);
        continue;
      }
      auto& counts = std::get<sl_nexrad::s3::Result<DmwCounts>>(step);
      ASSERT_TRUE(counts) << counts.error().message;
      EXPECT_EQ(*counts, expected[i].second);
      EXPECT_EQ(lats, expected[i].first);
      EXPECT_FALSE(lats.empty());
      break;
    }
  }
  auto missing = std::get<sl_nexrad::s3::Result<GranuleOpening>>(reader.next());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "cannot read " + paths[3].string() + ": No such file or directory (os error 2)");
  // The granule after the failure is never read.
  auto after = std::get<sl_nexrad::s3::Result<DmwCounts>>(reader.next());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "no granule left to read");
}

TEST(GranuleReader, ADroppedReaderStopsWhileItWaitsForRoom) {
  sl_testing::TempDir dir;
  ASSERT_TRUE(sl_testing::ncgen(sl_testing::slurp(kCdl / "winds_a.cdl"), dir / kA));
  const std::vector<fs::path> paths(50, dir / kA);
  for (int taken = 0; taken < 3; ++taken) {
    sl_amv::GranuleReader reader(worker(), paths);
    for (int i = 0; i < taken; ++i) reader.next();
  }
}

// Running out of memory on the reading thread (here at the child's start)
// is raised in the caller's next(), and again in finish(), for the
// program's entry to report; a thread's exception would end the program
// by a signal.
TEST(GranuleReader, AnExceptionOfItsThreadIsRaisedInTheCaller) {
  sl_testing::TempDir dir;
  ASSERT_TRUE(sl_testing::ncgen(sl_testing::slurp(kCdl / "winds_a.cdl"), dir / kA));
  const std::vector<fs::path> paths(2, dir / kA);
  sl_store::child::Settings failing = worker();
  failing.on_child = [](pid_t) { throw std::bad_alloc(); };
  sl_amv::GranuleReader reader(failing, paths);
  ASSERT_TRUE(reader.started());
  EXPECT_THROW(reader.next(), std::bad_alloc);
  EXPECT_THROW((void)reader.finish(), std::bad_alloc);
}
