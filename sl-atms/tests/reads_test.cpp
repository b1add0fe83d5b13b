// Whole-dataset reads: fill rules, type and read messages, conversions,
// storage layouts and the element cap.

#include "sl_atms/reads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "sl_testing/hdf5_builder.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
namespace h5 = sl_testing::hdf5;

namespace {

// A failed open is reported with the reader's message, but EXPECT does not stop the caller. It
// gets a default-constructed file instead, so the reads that follow run against that and report
// their own failures.
sl_atms::Hdf5File open_file(const fs::path& path) {
  auto opened = sl_atms::open_hdf5(path.string());
  EXPECT_TRUE(opened) << opened.error().message;
  return opened ? std::move(opened->file) : sl_atms::Hdf5File();
}

// Returns the values without the shape. An element without a value stands for a fill, and a failed
// read gives an empty vector, which cannot match a non-empty expected list.
std::vector<std::optional<std::uint32_t>> counts_of(const sl_atms::Hdf5File& file,
                                                    const char* path) {
  auto read = sl_atms::read_counts(file, path);
  EXPECT_TRUE(read) << read.error().message;
  return read ? read->values : std::vector<std::optional<std::uint32_t>>{};
}

// Each dataset is written with an explicit file type, big-endian ones among them, and read back
// through the reader that should accept or refuse it.
TEST(Reads, CountFillsAndConversions) {
  sl_testing::TempDir dir;
  const fs::path path = dir / "reads.h5";
  {
    h5::Id file = h5::create_file(path);
    // Both sides of the unsigned fill boundary: 65527 is still a count, while 65528 already reads
    // as no value.
    h5::add_values<std::uint16_t>(file, "u16", H5T_STD_U16LE, {4}, {0, 65527, 65528, 65535});
    // For signed storage the sign decides. -32768 has the bits of 32768, far below the unsigned
    // boundary of 65528, and must still read as no value.
    h5::add_values<std::int16_t>(file, "i16", H5T_STD_I16BE, {4}, {0, 32767, -1, -32768});
    // 1e39 is beyond the largest float, about 3.4e38, so narrowing gives infinity. -999 must come
    // back as a plain number, because float reads apply no fill rule to it.
    h5::add_values<double>(file, "f64", H5T_IEEE_F64LE, {3}, {-999.0, 1e39, std::nan("")});
    h5::add_values<double>(file, "f64_neg", H5T_IEEE_F64BE, {1}, {-1e39});
    h5::add_values<float>(file, "f32_be", H5T_IEEE_F32BE, {2}, {1.25f, -3.5f});
    // The largest unsigned value has all 64 bits set, and the signed reader is expected to hand it
    // back as -1 instead of clamping or refusing it.
    h5::add_values<std::uint64_t>(file, "u64", H5T_STD_U64LE, {1},
                                  {std::numeric_limits<std::uint64_t>::max()});
    h5::add_values<std::int64_t>(file, "i64_be", H5T_STD_I64BE, {2}, {-5, 2'000'000'000'000'000});
    h5::add_values<std::int32_t>(file, "i32", H5T_STD_I32LE, {1}, {1});
    h5::add_values<std::uint32_t>(file, "u32", H5T_STD_U32LE, {1}, {1});
    // Builds a 16-bit float: sign at bit 15, 5 exponent bits from bit 10, 10 mantissa bits from
    // bit 0. The fields are moved before the size shrinks to 2 bytes, since HDF5 refuses a size
    // that the current fields do not fit.
    h5::Id half(H5Tcopy(H5T_IEEE_F32LE));
    H5Tset_fields(half, 15, 10, 5, 0, 10);
    H5Tset_size(half, 2);
    H5Tset_ebias(half, 15);
    h5::add_values<float>(file, "f16", half, {1}, {1.0f});
  }
  sl_atms::Hdf5File file = open_file(path);
  using C = std::optional<std::uint32_t>;
  EXPECT_EQ(counts_of(file, "/u16"), (std::vector<C>{0u, 65527u, std::nullopt, std::nullopt}));
  EXPECT_EQ(counts_of(file, "/i16"), (std::vector<C>{0u, 32767u, std::nullopt, std::nullopt}));

  auto f64 = sl_atms::read_f32(file, "/f64");
  ASSERT_TRUE(f64);
  EXPECT_EQ(f64->values[0], -999.0f);
  EXPECT_EQ(f64->values[1], std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(f64->values[2]));
  EXPECT_EQ(sl_atms::read_f32(file, "/f64_neg")->values[0],
            -std::numeric_limits<float>::infinity());
  EXPECT_EQ(sl_atms::read_f32(file, "/f32_be")->values, (std::vector<float>{1.25f, -3.5f}));
  EXPECT_EQ(sl_atms::read_i64(file, "/u64")->values, std::vector<std::int64_t>{-1});
  EXPECT_EQ(sl_atms::read_i64(file, "/i64_be")->values,
            (std::vector<std::int64_t>{-5, 2'000'000'000'000'000}));

  struct Refusal {
    std::string message;
    std::string expected;
  };
  // Near misses are refused, not widened: int32 for counts, float16 for floats, uint32 for 64-bit
  // integers. The message names the path, the wanted kind and the type found.
  const std::vector<Refusal> refusals = {
      {sl_atms::read_counts(file, "/i32").error().message,
       "/i32: expected a 16-bit integer dataset, found int32"},
      {sl_atms::read_f32(file, "/i16").error().message,
       "/i16: expected a float dataset, found int16"},
      {sl_atms::read_f32(file, "/f16").error().message,
       "/f16: expected a float dataset, found float16"},
      {sl_atms::read_i64(file, "/u32").error().message,
       "/u32: expected a 64-bit integer dataset, found uint32"},
      {sl_atms::read_counts(file, "/f64").error().message,
       "/f64: expected a 16-bit integer dataset, found float64"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(r.message, r.expected);
  const std::string missing = sl_atms::read_f32(file, "/nothing/here").error().message;
  // rfind with position 0 is a prefix test. Only the path is fixed here, and the text after it is
  // left open.
  EXPECT_EQ(missing.rfind("/nothing/here: ", 0), 0u) << missing;
}

TEST(Reads, LayoutsShapesAndNeverWrittenStorage) {
  sl_testing::TempDir dir;
  const fs::path path = dir / "layouts.h5";
  std::vector<std::uint16_t> ramp(12 * 96 * 22);
  // There are 25344 elements, so i % 60000 is i itself. Every value is distinct and below the fill
  // boundary, so a misplaced element shows up as a difference.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint16_t>(i % 60000);
  {
    h5::Id file = h5::create_file(path);
    h5::add_values<std::uint16_t>(file, "contiguous", H5T_STD_U16LE, {12, 96, 22}, ramp);
    h5::add_values<std::uint16_t>(file, "deflated", H5T_STD_U16BE, {12, 96, 22}, ramp,
                                  h5::chunked({1, 96, 22}, true, 6));
    const std::uint16_t fill = 65535;
    // The layout holds a pointer to the fill value, so that variable has to live until add_dataset
    // has used it. With no data written, each element reads as 65535 and so as no value.
    h5::Layout filled = h5::chunked({4, 96, 22});
    filled.fill = &fill;
    h5::add_dataset(file, "unwritten_fill", H5T_STD_U16LE, H5T_NATIVE_UINT16, {12, 96, 22}, nullptr,
                    filled);
    // No data and no fill value of its own: HDF5 then supplies its default fill, zero.
    h5::add_dataset(file, "unwritten_zero", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, {3, 96}, nullptr);
    h5::add_dataset(file, "empty", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, {0, 96}, nullptr);
    // Chunked storage lets the file declare 2^40 x 96 x 22 elements without allocating them. The
    // file size check below confirms that the shape costs almost nothing on disk.
    h5::add_dataset(file, "huge", H5T_STD_U16LE, H5T_NATIVE_UINT16, {hsize_t{1} << 40, 96, 22},
                    nullptr, h5::chunked({1, 96, 22}));
  }
  EXPECT_LT(fs::file_size(path), 200000u);
  sl_atms::Hdf5File file = open_file(path);
  auto contiguous = sl_atms::read_counts(file, "/contiguous");
  auto deflated = sl_atms::read_counts(file, "/deflated");
  ASSERT_TRUE(contiguous && deflated);
  EXPECT_EQ(contiguous->shape, (std::vector<std::uint64_t>{12, 96, 22}));
  ASSERT_EQ(contiguous->values.size(), 25344u);
  EXPECT_EQ(contiguous->values, deflated->values);
  // Row-major position of one element: (7 x 96 + 45) x 22 + 13 = 15787, which is also the value
  // the ramp holds there.
  const std::size_t s = 7, b = 45, c = 13;
  EXPECT_EQ(contiguous->values[(s * 96 + b) * 22 + c], ramp[(s * 96 + b) * 22 + c]);

  auto unwritten = sl_atms::read_counts(file, "/unwritten_fill");
  ASSERT_TRUE(unwritten);
  EXPECT_TRUE(std::ranges::all_of(unwritten->values, [](auto v) { return !v.has_value(); }));
  auto zeros = sl_atms::read_f32(file, "/unwritten_zero");
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->values, std::vector<float>(3 * 96, 0.0f));
  auto empty = sl_atms::read_f32(file, "/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shape, (std::vector<std::uint64_t>{0, 96}));
  EXPECT_TRUE(empty->values.empty());
  // The cap is 2^27 elements and must be applied to the shape, before a buffer of that size is
  // requested.
  EXPECT_EQ(sl_atms::read_counts(file, "/huge").error().message,
            "/huge: shape [1099511627776, 96, 22] holds more than 134217728 elements");
}

// The target file exists and holds a readable /x, so the refusal can only come from the link. The
// message must not contain the word "read", which tells a failed lookup from a failed read.
TEST(Reads, LookupsNeverCrossAnExternalLink) {
  sl_testing::TempDir dir;
  {
    h5::Id other = h5::create_file(dir / "other.h5");
    h5::add_values<float>(other, "x", H5T_IEEE_F32LE, {2}, {1, 2});
    h5::Id file = h5::create_file(dir / "linked.h5");
    h5::add_external_link(file, (dir / "other.h5").string(), "/x", "x");
  }
  sl_atms::Hdf5File file = open_file(dir / "linked.h5");
  auto read = sl_atms::read_f32(file, "/x");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message.rfind("/x: ", 0), 0u);
  EXPECT_EQ(read.error().message.find("read"), std::string::npos) << read.error().message;
}

TEST(Reads, CheckedCount) {
  // An empty shape is a scalar and counts one element. The limit itself is allowed: 2 x 5 = 10
  // passes, 2 x 6 = 12 does not.
  EXPECT_EQ(sl_atms::checked_count({}, 10), 1u);
  EXPECT_EQ(sl_atms::checked_count({2, 5}, 10), 10u);
  EXPECT_EQ(sl_atms::checked_count({2, 6}, 10), std::nullopt);
  // A zero extent makes the count 0 even when it comes last, after 2^40 x 2^30 has already gone
  // past 64 bits.
  EXPECT_EQ(sl_atms::checked_count({std::uint64_t{1} << 40, 1u << 30, 0}, 10), 0u);
  // 2^63 x 4 wraps to 0 in 64 bits. With the largest possible limit no comparison of the product
  // could notice, so the multiplication itself has to be checked.
  EXPECT_EQ(sl_atms::checked_count({std::uint64_t{1} << 63, 4}, UINT64_MAX), std::nullopt);
}

}  // namespace
