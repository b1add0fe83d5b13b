// Direct HDF5 opens of groups and datasets, and the stored float width.

#include "dataloft/hdf5_file.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "dataloft/hdf5_read.hpp"
#include "sl_testing/ncgen.hpp"
#include "sl_testing/support.hpp"

namespace {

// The variables sit in a group rather than at the root, so a test has to go from file to group to
// dataset. One variable of each kind, double, float and short, gives the width check three
// different answers.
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
  // A short takes two bytes, but it is no float, so the answer is 0 rather than 2.
  EXPECT_EQ(dataloft::stored_float_bytes(*s), 0u);
  EXPECT_EQ(dataloft::read_hdf5_dataset_as_f64(d->id())->values, (std::vector<double>{1.5, 2.5}));

  auto missing = dataloft::open_hdf5_group(*file, "outer");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().as<dataloft::Error::Hdf5>(), nullptr);
  EXPECT_FALSE(missing.error().message().empty());
  // The name is three bytes: d, NUL, x. Cut at the NUL it would become "d", which exists and would
  // open, so a failure here shows that the tail is not silently dropped.
  EXPECT_FALSE(dataloft::open_hdf5_dataset(*group, std::string_view("d\0x", 3)).has_value());
}

TEST(Hdf5File, AFileThatIsNoHdf5CarriesTheReadersText) {
  sl_testing::TempDir tmp;
  sl_testing::spit(tmp / "t.nc", "plain text");
  auto file = dataloft::open_hdf5_file(tmp / "t.nc");
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().message().find("HDF5"), std::string::npos) << file.error().message();
  // A path with no file behind it comes back as an error value too.
  EXPECT_FALSE(dataloft::open_hdf5_file(tmp / "none.nc").has_value());
}

// A file's bytes open as the file does; each image is a file of its own,
// and the caller's bytes may go once the image is open.
TEST(Hdf5File, AnImageOpensAsItsFileDoes) {
  sl_testing::TempDir tmp;
  ASSERT_TRUE(sl_testing::ncgen(kCdl, tmp / "g.nc", "nc4"));
  std::string other_cdl = kCdl;
  // The search text is exactly 12 characters long, so the replacement swaps the whole data line
  // and leaves the rest of the CDL alone.
  other_cdl.replace(other_cdl.find("d = 1.5, 2.5"), 12, "d = 7.5, 8.5");
  ASSERT_TRUE(sl_testing::ncgen(other_cdl, tmp / "h.nc", "nc4"));
  auto bytes = std::make_unique<std::string>(sl_testing::slurp(tmp / "g.nc"));
  auto image = dataloft::open_hdf5_image(*bytes);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // Frees the source string before the first dataset is read; an image still pointing into it
  // would then read freed memory.
  bytes.reset();
  auto other = dataloft::open_hdf5_image(sl_testing::slurp(tmp / "h.nc"));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  auto read = [](const dataloft::Hdf5Object& file) {
    auto group = dataloft::open_hdf5_group(file, "inner");
    EXPECT_TRUE(group.has_value());
    auto d = dataloft::open_hdf5_dataset(*group, "d");
    EXPECT_TRUE(d.has_value());
    EXPECT_EQ(dataloft::stored_float_bytes(*d), 8u);
    return dataloft::read_hdf5_dataset_as_f64(d->id())->values;
  };
  // Both images are open during these reads, and their values differ, so a second image that
  // replaced or aliased the first would show up here.
  EXPECT_EQ(read(*image), (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(read(*other), (std::vector<double>{7.5, 8.5}));

  // Data that is no HDF5 file is refused in the words of a refused path.
  for (const std::string& text : {std::string("plain text"), std::string("CDF\x01\0\0\0\0", 8)}) {
    // The same bytes go to disk so that the path error and the image error can be compared. The
    // explicit length 8 in the CDF text keeps its NUL bytes.
    sl_testing::spit(tmp / "t.nc", text);
    auto refused = dataloft::open_hdf5_image(text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().as<dataloft::Error::Hdf5>(), nullptr);
    EXPECT_EQ(refused.error(), dataloft::open_hdf5_file(tmp / "t.nc").error());
  }
  // Empty input is an ordinary error as well, not a crash or an empty file.
  EXPECT_FALSE(dataloft::open_hdf5_image("").has_value());
}

// The HDF5 side of an open netCDF-4 file reaches the groups the netCDF
// view does not, and outlives the file; classic data has none.
TEST(Hdf5File, TheHdf5SideOfAnOpenFile) {
  sl_testing::TempDir tmp;
  ASSERT_TRUE(sl_testing::ncgen(kCdl, tmp / "g.nc", "nc4"));
  // Declared outside the block so that it is still there after the File is destroyed; the handle
  // is moved in, and the reads below then depend on it alone.
  std::optional<dataloft::Hdf5Object> side;
  {
    auto file = dataloft::File::from_bytes(sl_testing::slurp(tmp / "g.nc"));
    ASSERT_TRUE(file.has_value()) << file.error().message();
    auto opened = dataloft::open_hdf5_file(*file);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    side.emplace(std::move(*opened));
  }
  auto group = dataloft::open_hdf5_group(*side, "inner");
  ASSERT_TRUE(group.has_value()) << group.error().message();
  auto d = dataloft::open_hdf5_dataset(*group, "d");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(dataloft::read_hdf5_dataset_as_f64(d->id())->values, (std::vector<double>{1.5, 2.5}));

  // The classic file opens normally as a File; it is only the request for its HDF5 side that
  // fails, with this exact text.
  ASSERT_TRUE(sl_testing::ncgen("netcdf c {\ndimensions:\n n = 1 ;\n}\n", tmp / "c.nc", "classic"));
  auto classic = dataloft::File::open(tmp / "c.nc");
  ASSERT_TRUE(classic.has_value());
  auto none = dataloft::open_hdf5_file(*classic);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "HDF5 read error: the file has no HDF5 handle");
}

}  // namespace
