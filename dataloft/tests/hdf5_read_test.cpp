/*
 * Checks how HDF5 datasets are read into arrays of doubles. The tests write small files through
 * the HDF5 C API inside a write_hdf5 callback, then reopen them by path with read_back and compare
 * shape, values or error text. Reading starts after write_hdf5 has returned, so the data makes a
 * full trip through the file. The callbacks close the property lists, types and groups they
 * create.
 */
#include "dataloft/hdf5_read.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "fixtures.hpp"
#include "sl_testing/support.hpp"

namespace dataloft {
namespace {

using namespace dataloft_fixtures;
using sl_testing::TempDir;

// Opens the dataset anew on each call. The dataset object ends with the function, so the returned
// array must not depend on it.
Result<ArrayF64> read_back(const std::filesystem::path& path, const char* name) {
  OpenDataset dataset(path, name);
  return read_hdf5_dataset_as_f64(dataset.get());
}

// Every attempted type, little- and big-endian, with values that show a
// sign or width mistake: stored unsigned values stay positive, signed
// bytes stay negative.
TEST(ReadHdf5Dataset, TypedMatrix) {
  TempDir dir;
  auto path = dir / "typed.h5";
  // 1e300 is far beyond the range of a float, so a read that passed through 32 bits would give
  // infinity.
  const double f64[] = {-1.25, 1e300};
  const float f32[] = {-1.5f, 3.0e38f};
  // The minimum is written as a subtraction because 2147483648 does not fit a 32-bit int.
  const std::int32_t i32[] = {-2147483647 - 1, 7};
  const std::int16_t i16[] = {-2, 32767};
  // Read as signed, 4000000000 would come back as 4000000000 - 4294967296 = -294967296; in the
  // same way 65535 and 255 below would each become -1.
  const std::uint32_t u32[] = {4'000'000'000u, 1};
  const std::uint16_t u16[] = {65535, 2};
  const std::uint8_t u8[] = {255, 3};
  const std::int8_t i8[] = {-5, 127};
  // file_type is the layout on disk and mem_type that of data in memory. HDF5 converts between
  // them on writing, so one array serves both the little- and the big-endian case. The expected
  // floats are widened from the float value, since 3.0e38 has no exact float form.
  struct Case {
    const char* name;
    hid_t file_type;
    hid_t mem_type;
    const void* data;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"f64", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, f64, {-1.25, 1e300}},
      {"f64be", H5T_IEEE_F64BE, H5T_NATIVE_DOUBLE, f64, {-1.25, 1e300}},
      {"f32", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, f32, {-1.5, double(3.0e38f)}},
      {"f32be", H5T_IEEE_F32BE, H5T_NATIVE_FLOAT, f32, {-1.5, double(3.0e38f)}},
      {"i32", H5T_STD_I32LE, H5T_NATIVE_INT32, i32, {-2147483648.0, 7}},
      {"i32be", H5T_STD_I32BE, H5T_NATIVE_INT32, i32, {-2147483648.0, 7}},
      {"i16", H5T_STD_I16LE, H5T_NATIVE_INT16, i16, {-2, 32767}},
      {"i16be", H5T_STD_I16BE, H5T_NATIVE_INT16, i16, {-2, 32767}},
      {"u32", H5T_STD_U32LE, H5T_NATIVE_UINT32, u32, {4e9, 1}},
      {"u32be", H5T_STD_U32BE, H5T_NATIVE_UINT32, u32, {4e9, 1}},
      {"u16", H5T_STD_U16LE, H5T_NATIVE_UINT16, u16, {65535, 2}},
      {"u16be", H5T_STD_U16BE, H5T_NATIVE_UINT16, u16, {65535, 2}},
      {"u8", H5T_STD_U8LE, H5T_NATIVE_UINT8, u8, {255, 3}},
      {"i8", H5T_STD_I8LE, H5T_NATIVE_INT8, i8, {-5, 127}},
  };
  write_hdf5(path, [&](hid_t file) {
    for (const Case& c : cases) add_dataset(file, c.name, c.file_type, c.mem_type, {2}, c.data);
  });
  for (const Case& c : cases) {
    auto got = read_back(path, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->shape, (std::vector<std::uint64_t>{2})) << c.name;
    EXPECT_EQ(got->values, c.expected) << c.name;
  }
}

TEST(ReadHdf5Dataset, FloatsComeBackExactly) {
  TempDir dir;
  auto path = dir / "floats.h5";
  const double special[] = {
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(), -0.0, std::numeric_limits<double>::denorm_min()};
  const float tenth = 0.1f;
  write_hdf5(path, [&](hid_t file) {
    add_dataset(file, "special", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {5}, special);
    add_dataset(file, "tenth", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, {1}, &tenth);
  });
  auto got = read_back(path, "special");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->values.size(), 5u);
  // Bytes are compared because NaN is unequal to itself and -0.0 equals 0.0; a comparison by value
  // would fail on the first and miss a lost sign on the second.
  EXPECT_EQ(std::memcmp(got->values.data(), special, sizeof special), 0);
  auto widened = read_back(path, "tenth");
  ASSERT_TRUE(widened);
  // The exact value of the float nearest to 0.1. Widening must keep it and not round back to the
  // double 0.1.
  EXPECT_EQ(widened->values, (std::vector<double>{0.100000001490116119384765625}));
}

TEST(ReadHdf5Dataset, ScalarAndChunkedShapes) {
  TempDir dir;
  auto path = dir / "shapes.h5";
  const double one = 6.5;
  const std::int32_t grid[] = {1, 2, 3, 4, 5, 6};
  write_hdf5(path, [&](hid_t file) {
    // An empty extent list makes a scalar: the shape comes back empty, yet there is one value.
    add_dataset(file, "scalar", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {}, &one);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // Each row is a chunk of its own, so the reader has to join two chunks into row-major order.
    const hsize_t chunk[] = {1, 3};
    H5Pset_chunk(dcpl, 2, chunk);
    add_dataset(file, "rows", H5T_STD_I32LE, H5T_NATIVE_INT32, {2, 3}, grid, dcpl);
    H5Pclose(dcpl);
  });
  auto scalar = read_back(path, "scalar");
  ASSERT_TRUE(scalar);
  EXPECT_TRUE(scalar->shape.empty());
  EXPECT_EQ(scalar->values, (std::vector<double>{6.5}));
  auto rows = read_back(path, "rows");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(rows->values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

// Each standard filter is undone by the reader; the values are exact.
TEST(ReadHdf5Dataset, StandardFilters) {
  TempDir dir;
  auto path = dir / "filters.h5";
  std::vector<std::int32_t> values(1000);
  // The values run from -300 (i = 0) to 399 (i = 699) and start again at i = 700. All of them fit
  // the signed 11-bit range -1024 to 1023, so the N-bit case loses nothing.
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::int32_t>(i % 700) - 300;
  struct Case {
    const char* name;
    void (*configure)(hid_t dcpl);
    hid_t file_type;
  };
  // A file_type of 0 marks the case that needs a type of its own, built in the write loop below.
  const Case cases[] = {
      {"deflate", [](hid_t p) { H5Pset_deflate(p, 6); }, H5T_STD_I32LE},
      {"shuffle",
       [](hid_t p) {
         // HDF5 applies filters in the order they are set, so the bytes are shuffled before they
         // are compressed, and reading must undo the two in reverse.
         H5Pset_shuffle(p);
         H5Pset_deflate(p, 1);
       },
       H5T_STD_I32LE},
      {"fletcher32", [](hid_t p) { H5Pset_fletcher32(p); }, H5T_STD_I32BE},
      {"nbit", [](hid_t p) { H5Pset_nbit(p); }, 0},
      {"scaleoffset",
       [](hid_t p) { H5Pset_scaleoffset(p, H5Z_SO_INT, H5Z_SO_INT_MINBITS_DEFAULT); },
       H5T_STD_I32LE},
  };
  write_hdf5(path, [&](hid_t file) {
    for (const Case& c : cases) {
      hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
      // These filters work on chunks, so a chunked layout must be set; 1000 values make ten
      // chunks.
      const hsize_t chunk[] = {100};
      H5Pset_chunk(dcpl, 1, chunk);
      c.configure(dcpl);
      // N-bit keeps 11 of the 32 bits of a signed integer type.
      hid_t type = c.file_type ? H5Tcopy(c.file_type) : H5Tcopy(H5T_STD_I32LE);
      // The precision is changed on a copy, because HDF5's predefined types cannot be modified.
      if (!c.file_type) H5Tset_precision(type, 11);
      add_dataset(file, c.name, type, H5T_NATIVE_INT32, {values.size()}, values.data(), dcpl);
      H5Tclose(type);
      H5Pclose(dcpl);
    }
  });
  std::vector<double> expected(values.begin(), values.end());
  for (const Case& c : cases) {
    auto got = read_back(path, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->values, expected) << c.name;
  }
}

TEST(ReadHdf5Dataset, NoAttributeIsApplied) {
  TempDir dir;
  auto path = dir / "scaled.h5";
  const std::int16_t stored = 1234;
  write_hdf5(path, [&](hid_t file) {
    add_dataset(file, "scaled", H5T_STD_I16LE, H5T_NATIVE_INT16, {1}, &stored);
    hid_t dataset = H5Dopen2(file, "scaled", H5P_DEFAULT);
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t attr =
        H5Acreate2(dataset, "scale_factor", H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT);
    // If the factor were applied, the stored 1234 would read as 12.34; the test expects the raw
    // 1234.
    const double factor = 0.01;
    H5Awrite(attr, H5T_NATIVE_DOUBLE, &factor);
    H5Aclose(attr);
    H5Sclose(space);
    H5Dclose(dataset);
  });
  auto got = read_back(path, "scaled");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->values, (std::vector<double>{1234.0}));
}

TEST(ReadHdf5Dataset, UnwrittenStorageReadsAsTheFillValue) {
  TempDir dir;
  auto path = dir / "fill.h5";
  write_hdf5(path, [&](hid_t file) {
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // Three elements in chunks of two span two chunks, the second only half inside the extent. The
    // result must hold three fill values, not four.
    const hsize_t chunk[] = {2};
    H5Pset_chunk(dcpl, 1, chunk);
    const std::int16_t fill = -7;
    H5Pset_fill_value(dcpl, H5T_NATIVE_INT16, &fill);
    add_dataset(file, "empty", H5T_STD_I16LE, H5T_NATIVE_INT16, {3}, nullptr, dcpl);
    H5Pclose(dcpl);
  });
  auto got = read_back(path, "empty");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->values, (std::vector<double>{-7, -7, -7}));
}

TEST(ReadHdf5Dataset, OtherTypesFailWithTheDatasetName) {
  TempDir dir;
  auto path = dir / "refused.h5";
  // The same two numbers serve the signed and the unsigned 64-bit dataset, as small positive
  // values have the same bits in both.
  const std::int64_t wide[] = {1, 2};
  write_hdf5(path, [&](hid_t file) {
    add_dataset(file, "wide", H5T_STD_I64LE, H5T_NATIVE_INT64, {2}, wide);
    hid_t text = H5Tcopy(H5T_C_S1);
    H5Tset_size(text, 4);
    add_dataset(file, "label", text, text, {1}, "abcd");
    H5Tclose(text);
    hid_t group = H5Gcreate2(file, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    add_dataset(group, "inner", H5T_STD_U64LE, H5T_NATIVE_UINT64, {2}, wide);
    H5Gclose(group);
  });
  struct Case {
    const char* path;
    std::string prefix;
  };
  // The nested dataset is opened as g/inner, but the message names it by its last part, inner.
  const Case cases[] = {
      {"wide", "HDF5 read error: wide: "},
      {"label", "HDF5 read error: label: "},
      {"g/inner", "HDF5 read error: inner: "},
  };
  for (const Case& c : cases) {
    auto got = read_back(path, c.path);
    ASSERT_FALSE(got) << c.path;
    ASSERT_NE(got.error().as<Error::Hdf5>(), nullptr);
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
  }
  // The full text is fixed here: it names the stored type and the type it was last held against,
  // so a change in which mismatch is reported breaks this check.
  EXPECT_EQ(read_back(path, "wide").error().message(),
            "HDF5 read error: wide: stored element type signed 64-bit integer is not signed "
            "8-bit integer");
}

TEST(ReadHdf5Dataset, ElementCountIsCappedBeforeAnyAllocation) {
  TempDir dir;
  auto path = dir / "huge.h5";
  write_hdf5(path, [&](hid_t file) {
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    const hsize_t chunk[] = {1, 1024};
    H5Pset_chunk(dcpl, 2, chunk);
    // 20,000 x 10,000 is 200,000,000 elements, above the cap of 134,217,728, while each extent is
    // well below the 25,000,000 allowed for a dimension. So it is the element count that refuses
    // it. As doubles the array would take 1.6 GB; the file stays small because no data is supplied
    // for the chunks.
    add_dataset(file, "huge", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, {20'000, 10'000}, nullptr, dcpl);
    H5Pclose(dcpl);
  });
  auto got = read_back(path, "huge");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "HDF5 read error: huge: array huge has 200000000 elements; supported maximum is "
            "134217728");
}

}  // namespace
}  // namespace dataloft
