// Direct HDF5 opens of groups and datasets, and the stored float width.

#include "dataloft/hdf5_file.hpp"

#include <gtest/gtest.h>

#include "dataloft/hdf5_read.hpp"
#include "sl_testing/ncgen.hpp"
#include "sl_testing/support.hpp"

namespace {

constexpr const char* kCdl = R"(netcdf g {
group: inner {
  dimensions:
    n = 2 ;
  variables:
    double d(n) ;
    float f(n) ;
    short s(n) ;
  data:
    d = 1.5, 2.5 ;
    f = 0.5, 1 ;
    s = 1, 2 ;
  }
}
)";

TEST(Hdf5File, OpensGroupsAndDatasetsAndTellsFloatWidths) {
  sl_testing::TempDir tmp;
  ASSERT_TRUE(sl_testing::ncgen(kCdl, tmp / "g.nc", "nc4"));
  auto file = dataloft::open_hdf5_file(tmp / "g.nc");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto group = dataloft::open_hdf5_group(*file, "inner");
  ASSERT_TRUE(group.has_value()) << group.error().message();
  auto d = dataloft::open_hdf5_dataset(*group, "d");
  auto f = dataloft::open_hdf5_dataset(*group, "f");
  auto s = dataloft::open_hdf5_dataset(*group, "s");
  ASSERT_TRUE(d && f && s);
  EXPECT_EQ(dataloft::stored_float_bytes(*d), 8u);
  EXPECT_EQ(dataloft::stored_float_bytes(*f), 4u);
  EXPECT_EQ(dataloft::stored_float_bytes(*s), 0u);
  EXPECT_EQ(dataloft::read_hdf5_dataset_as_f64(d->id())->values, (std::vector<double>{1.5, 2.5}));

  auto missing = dataloft::open_hdf5_group(*file, "outer");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().as<dataloft::Error::Hdf5>(), nullptr);
  EXPECT_FALSE(missing.error().message().empty());
  EXPECT_FALSE(dataloft::open_hdf5_dataset(*group, std::string_view("d\0x", 3)).has_value());
}

TEST(Hdf5File, AFileThatIsNoHdf5CarriesTheReadersText) {
  sl_testing::TempDir tmp;
  sl_testing::spit(tmp / "t.nc", "plain text");
  auto file = dataloft::open_hdf5_file(tmp / "t.nc");
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().message().find("HDF5"), std::string::npos) << file.error().message();
  EXPECT_FALSE(dataloft::open_hdf5_file(tmp / "none.nc").has_value());
}

}  // namespace
