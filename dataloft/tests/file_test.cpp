#include "dataloft/file.hpp"

#include <gtest/gtest.h>

#include "dataloft/variable.hpp"
#include "fixtures.hpp"
#include "sl_testing/support.hpp"

namespace dataloft {
namespace {

using namespace dataloft_fixtures;
using sl_testing::TempDir;

struct FormatCase {
  const char* label;
  int cmode;
  bool hdf5;
};
const FormatCase kFormats[] = {
    {"CDF-1", 0, false},
    {"CDF-2", NC_64BIT_OFFSET, false},
    {"CDF-5", NC_64BIT_DATA, false},
    {"netCDF-4", NC_NETCDF4, true},
};

TEST(FileOpen, EveryFormatByPathAndFromBytes) {
  TempDir dir;
  for (const FormatCase& c : kFormats) {
    auto path = dir / (std::string(c.label) + ".nc");
    write_small(path, c.cmode);
    auto by_path = File::open(path);
    ASSERT_TRUE(by_path) << c.label << ": " << by_path.error().message();
    EXPECT_EQ(by_path->hdf5() != nullptr, c.hdf5) << c.label;
    EXPECT_TRUE(by_path->dimension_overrides().empty()) << c.label;

    auto by_bytes = File::from_bytes(sl_testing::slurp(path));
    ASSERT_TRUE(by_bytes) << c.label << ": " << by_bytes.error().message();
    EXPECT_EQ(by_bytes->hdf5() != nullptr, c.hdf5) << c.label;
    EXPECT_TRUE(by_bytes->dimension_overrides().empty()) << c.label;
  }
}

TEST(FileOpen, RefusesWhatIsNotNetcdf) {
  using namespace std::string_literals;
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"three", "CDF"s},
      {"version3", "CDF\x03\0\0\0\0\0\0\0\0"s},
      {"text", "netcdf demo {\ndimensions:\n x = 3 ;\n}\n"s},
      {"empty", ""s},
      {"short-hdf5", "\x89HDF\r\n\x1a"s},
  };
  for (const Case& c : cases) {
    sl_testing::spit(dir / c.name, c.bytes);
    auto by_path = File::open(dir / c.name);
    ASSERT_FALSE(by_path) << c.name;
    EXPECT_EQ(by_path.error(), netcdf_error(NC_ENOTNC)) << c.name;
    EXPECT_EQ(by_path.error().message(), "NetCDF read error: NetCDF: Unknown file format");
    auto by_bytes = File::from_bytes(c.bytes);
    ASSERT_FALSE(by_bytes) << c.name;
    EXPECT_EQ(by_bytes.error(), netcdf_error(NC_ENOTNC)) << c.name;
  }
}

TEST(FileOpen, MissingFileAndDirectoryCarryTheSystemError) {
  TempDir dir;
  auto missing = File::open(dir / "absent.nc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "NetCDF read error: No such file or directory");
  auto directory = File::open(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), netcdf_error(EISDIR));
}

TEST(FileOpen, CorruptHeaderIsTheReadersError) {
  TempDir dir;
  auto path = dir / "cut.nc";
  write_small(path, NC_NETCDF4);
  std::string bytes = sl_testing::slurp(path);
  sl_testing::spit(path, bytes.substr(0, 64));
  auto cut = File::open(path);
  ASSERT_FALSE(cut);
  ASSERT_NE(cut.error().source(), nullptr);
  EXPECT_NE(cut.error().source()->code, NC_NOERR);
  EXPECT_FALSE(File::from_bytes(bytes.substr(0, 64)));
}

TEST(FileOpen, FromBytesKeepsNoReferenceToTheCallersBuffer) {
  TempDir dir;
  for (const FormatCase& c : kFormats) {
    auto path = dir / (std::string(c.label) + ".nc");
    write_small(path, c.cmode);
    auto bytes = std::make_unique<std::string>(sl_testing::slurp(path));
    auto file = File::from_bytes(*bytes);
    ASSERT_TRUE(file) << c.label;
    std::fill(bytes->begin(), bytes->end(), '\xAA');
    bytes.reset();
    auto title = file->attribute("title");
    ASSERT_TRUE(title) << c.label;
    EXPECT_EQ(title->value, AttributeValue{std::string("demo")}) << c.label;
    auto temp = file->read_f64("temp");
    ASSERT_TRUE(temp) << c.label << ": " << temp.error().message();
    EXPECT_EQ(*temp, (std::vector<double>{1.5, 2.5, 3.5})) << c.label;
  }
}

TEST(FileOpen, Hdf5PrintsNothingAndLoadsNoPlugins) {
  TempDir dir;
  write_small(dir / "a.nc", NC_NETCDF4);
  ASSERT_TRUE(File::open(dir / "a.nc"));
  H5E_auto2_t func = nullptr;
  void* data = nullptr;
  H5Eget_auto2(H5E_DEFAULT, &func, &data);
  EXPECT_EQ(func, nullptr);
  unsigned int state = 1;
  H5PLget_loading_state(&state);
  EXPECT_EQ(state, 0u);
}

TEST(FileOpen, ReaderOptions) {
  EXPECT_EQ(path_reader_options(), (ReaderOptions{67'108'864, 521, true}));
  EXPECT_EQ(bytes_reader_options(), (ReaderOptions{67'108'864, 521, false}));
}

// An attribute of a type the netCDF reader cannot decode (an HDF5 object
// reference) on a netCDF-4 file. The reader skips such attributes in every
// open, from a path and from bytes alike.
TEST(FileOpen, UndecodableAttributeIsSkipped) {
  TempDir dir;
  auto path = dir / "odd.nc";
  write_small(path, NC_NETCDF4);
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  hid_t space = H5Screate(H5S_SCALAR);
  hid_t attr = H5Acreate2(file, "odd", H5T_STD_REF_OBJ, space, H5P_DEFAULT, H5P_DEFAULT);
  hobj_ref_t ref;
  H5_OK(H5Rcreate(&ref, file, "temp", H5R_OBJECT, -1));
  H5_OK(H5Awrite(attr, H5T_STD_REF_OBJ, &ref));
  H5Aclose(attr);
  H5Sclose(space);
  H5Fclose(file);

  auto by_path = File::open(path);
  ASSERT_TRUE(by_path) << by_path.error().message();
  EXPECT_FALSE(by_path->attribute("odd"));
  EXPECT_TRUE(by_path->attribute("title"));
  auto by_bytes = File::from_bytes(sl_testing::slurp(path));
  ASSERT_TRUE(by_bytes) << by_bytes.error().message();
  EXPECT_FALSE(by_bytes->attribute("odd"));
}

}  // namespace
}  // namespace dataloft
