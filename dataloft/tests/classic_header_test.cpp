#include "dataloft/classic_header.hpp"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dataloft/file.hpp"
#include "fixtures.hpp"
#include "sl_testing/support.hpp"

namespace dataloft {
namespace {

namespace fs = std::filesystem;
using sl_testing::TempDir;

// A CDF-1 image written field by field: dimensions x (3) and the record
// dimension t, a global text attribute "title", a float variable a(x) and an
// int record variable r(t), then the data (a's 12 bytes, then 4 bytes per
// record). Each field a case changes is a member; the header is 152 bytes.
struct Layout {
  std::uint32_t numrecs = 2;
  std::uint32_t x_name_length = 1;
  std::uint32_t x = 3;
  std::uint32_t global_attributes = 1;
  std::uint32_t title_values = 4;
  std::uint32_t a_ndims = 1;
  std::uint32_t a_first = 0;  // a's first dimension id; the others are t (1)
  std::uint32_t a_type = NC_FLOAT;
  std::uint32_t a_begin = 0;  // 0: right after the header
  std::size_t cut = 0;        // when not 0, the image keeps only this many bytes

  std::string image() const {
    const std::string header = header_with(0, 0);
    const std::uint32_t a_at = a_begin ? a_begin : static_cast<std::uint32_t>(header.size());
    const std::uint32_t r_at = static_cast<std::uint32_t>(header.size()) + 12;
    std::string out = header_with(a_at, r_at);
    // At most 100 records are written; a larger count is a claim only.
    out.append(12 + 4 * std::size_t{std::min<std::uint32_t>(numrecs, 100)}, '\0');
    if (cut) out.resize(cut);
    return out;
  }

 private:
  static void u32(std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
  }
  static void name(std::string& s, std::string_view n, std::uint32_t declared) {
    u32(s, declared);
    s += n;
    s.append((4 - n.size() % 4) % 4, '\0');
  }
  std::string header_with(std::uint32_t a_at, std::uint32_t r_at) const {
    std::string s = "CDF\x01";
    u32(s, numrecs);
    u32(s, 10);  // dimensions
    u32(s, 2);
    name(s, "x", x_name_length);
    u32(s, x);
    name(s, "t", 1);
    u32(s, 0);
    u32(s, 12);  // global attributes
    u32(s, global_attributes);
    name(s, "title", 5);
    u32(s, NC_CHAR);
    u32(s, title_values);
    s += "demo";
    u32(s, 11);  // variables
    u32(s, 2);
    name(s, "a", 1);
    u32(s, a_ndims);
    for (std::uint32_t d = 0; d < a_ndims; ++d) u32(s, d == 0 ? a_first : 1);
    u32(s, 0);  // no attributes
    u32(s, 0);
    u32(s, a_type);
    u32(s, 12);
    u32(s, a_at);
    name(s, "r", 1);
    u32(s, 1);
    u32(s, 1);
    u32(s, 0);
    u32(s, 0);
    u32(s, NC_INT);
    u32(s, 4);
    u32(s, r_at);
    return s;
  }
};

TEST(ClassicHeader, RefusesWhatReachesPastTheBytes) {
  const std::string refused = "classic header refused: ";
  struct Case {
    const char* label;
    Layout layout;
    std::string fault;  // empty: the header passes
  };
  const Case cases[] = {
      {"valid record file", {}, ""},
      {"no records", {.numrecs = 0}, ""},
      {"streaming record count", {.numrecs = 0xFFFFFFFF}, ""},
      {"dimension name past the bytes",
       {.x_name_length = 0xFFFFFFF0},
       "the name of dimension 0 declares 4294967280 bytes at byte 20, past the end of the file's "
       "172 bytes"},
      {"name longer than the library's",
       {.numrecs = 100, .x_name_length = 257},
       "the name of dimension 0 is 257 bytes long, more than 256"},
      {"huge attribute count",
       {.global_attributes = 0x7FFFFFFF},
       "the global attribute list declares 2147483647 entries, more than 1048576"},
      {"attribute count past the bytes",
       {.global_attributes = 100'000},
       "the global attribute list declares 100000 entries at byte 48, more than the file's 172 "
       "bytes hold"},
      {"attribute values past the bytes",
       {.title_values = 0x40000000},
       "the values of attribute 0 of the global attribute list declares 1073741824 bytes at byte "
       "68, past the end of the file's 172 bytes"},
      {"dimension longer than the data",
       {.x = 0x7FFFFFFF},
       "the data of variable 0 (8589934588 bytes from byte 152) ends past the file's 172 bytes"},
      {"variable begins past the end",
       {.a_begin = 1'000'000},
       "the data of variable 0 (12 bytes from byte 1000000) ends past the file's 172 bytes"},
      {"records past the end",
       {.numrecs = 2, .cut = 168},
       "the 2 records of 4 bytes from byte 164 end past the file's 168 bytes"},
      {"huge record count",
       {.numrecs = 0x7FFFFFF0, .cut = 172},
       "the 2147483632 records of 4 bytes from byte 164 end past the file's 172 bytes"},
      {"dimension id out of range", {.a_first = 7}, "variable 0 names dimension 7 of 2"},
      {"too many dimensions",
       {.a_ndims = 1025},
       "variable 0 declares 1025 dimensions, more than 1024"},
      {"record dimension after the first",
       {.a_ndims = 2},
       "variable 0 uses the record dimension after its first"},
      {"CDF-5 type in CDF-1", {.a_type = NC_UINT}, "variable 0 has the unknown type 9"},
      {"cut in the dimension list",
       {.cut = 10},
       "the file ends at byte 10 inside the dimension list"},
  };
  for (const Case& c : cases) {
    const std::string image = c.layout.image();
    const auto fault = classic_header_fault(image);
    if (c.fault.empty()) {
      EXPECT_EQ(fault, std::nullopt) << c.label;
      continue;
    }
    EXPECT_EQ(fault, refused + c.fault) << c.label;
    auto opened = File::from_bytes(image);
    ASSERT_FALSE(opened) << c.label;
    EXPECT_EQ(opened.error().message(), "NetCDF read error: " + refused + c.fault) << c.label;
  }
}

TEST(ClassicHeader, PassedHeadersOpenAndRead) {
  auto file = File::from_bytes(Layout{.numrecs = 3}.image());
  ASSERT_TRUE(file) << file.error().message();
  auto records = file->read_f64("r");
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_EQ(records->size(), 3u);
  // The streaming mark passes the check; the reader takes it as a record
  // count, which the dimension limit then refuses: nothing is allocated.
  auto streaming = File::from_bytes(Layout{.numrecs = 0xFFFFFFFF}.image());
  ASSERT_TRUE(streaming) << streaming.error().message();
  auto read = streaming->read_f64("r");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().as<Error::DimensionLimit>(), nullptr) << read.error().message();
}

// The files the netCDF library and ncgen write pass, in every classic
// version: fixed and record variables, records partly written without
// fill, one record variable alone (its records unpadded), a fixed variable
// never written without fill, the demo and test layouts of this tree.
TEST(ClassicHeader, FilesTheLibraryWritesPass) {
  using namespace dataloft_fixtures;
  TempDir dir;
  std::vector<fs::path> files;
  const int modes[] = {0, NC_64BIT_OFFSET, NC_64BIT_DATA};
  for (int mode : modes) {
    const std::string tag = std::to_string(mode);
    write_small(dir / ("small" + tag + ".nc"), mode);
    files.push_back(dir / ("small" + tag + ".nc"));
    int t = -1, x = -1, a = -1, b = -1, c = -1;
    const fs::path partial = dir / ("partial" + tag + ".nc");
    write_netcdf(
        partial, mode,
        [&](int ncid) {
          nc_set_fill(ncid, NC_NOFILL, nullptr);
          NC_OK(nc_def_dim(ncid, "t", NC_UNLIMITED, &t));
          NC_OK(nc_def_dim(ncid, "x", 5, &x));
          const int tx[] = {t, x};
          NC_OK(nc_def_var(ncid, "a", NC_SHORT, 2, tx, &a));
          NC_OK(nc_def_var(ncid, "b", NC_BYTE, 1, &t, &b));
          NC_OK(nc_def_var(ncid, "c", NC_DOUBLE, 1, &x, &c));
        },
        [&](int ncid) {
          const std::size_t start = 6, one = 1;
          const signed char v = 1;
          NC_OK(nc_put_vara_schar(ncid, b, &start, &one, &v));
        });
    files.push_back(partial);
    const fs::path single = dir / ("single" + tag + ".nc");
    write_netcdf(
        single, mode,
        [&](int ncid) {
          NC_OK(nc_def_dim(ncid, "t", NC_UNLIMITED, &t));
          NC_OK(nc_def_var(ncid, "b", NC_BYTE, 1, &t, &b));
        },
        [&](int ncid) {
          const std::size_t start = 0, count = 7;
          const signed char v[7] = {1, 2, 3, 4, 5, 6, 7};
          NC_OK(nc_put_vara_schar(ncid, b, &start, &count, v));
        });
    files.push_back(single);
    const fs::path unwritten = dir / ("unwritten" + tag + ".nc");
    write_netcdf(unwritten, mode, [&](int ncid) {
      nc_set_fill(ncid, NC_NOFILL, nullptr);
      NC_OK(nc_def_dim(ncid, "x", 1000, &x));
      NC_OK(nc_def_var(ncid, "c", NC_DOUBLE, 1, &x, &c));
    });
    files.push_back(unwritten);
  }
  const fs::path top = SL_SOURCE_DIR;
  for (const fs::path& folder : {top / "demo/gnssro", top / "demo/amv", top / "sl-sat/tests/cdl"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() != ".cdl") continue;
      for (const char* kind : {"classic", "64-bit-offset", "cdf5"}) {
        const fs::path out = dir / (entry.path().stem().string() + "." + kind + ".nc");
        // A layout the version cannot hold (a 64-bit constant) is left out.
        const auto made = sl_testing::run(
            {"/usr/bin/ncgen", "-k", kind, "-o", out.string(), entry.path().string()});
        if (made.exit_code == 0) files.push_back(out);
      }
    }
  }
  ASSERT_GT(files.size(), 40u);
  for (const fs::path& path : files) {
    EXPECT_EQ(classic_header_fault(sl_testing::slurp(path)), std::nullopt) << path;
    auto opened = File::open(path);
    EXPECT_TRUE(opened) << path << ": " << opened.error().message();
  }
}

// The atmPrf member whose dimension name declares 4 GiB, which the netCDF
// library answers with a 4 GiB allocation: refused by path and from bytes
// in one line.
TEST(ClassicHeader, RefusesTheNameLengthMember) {
  const fs::path path = fs::path(SL_SOURCE_DIR) / "dataloft/tests/data/atmprf-name-length.nc";
  const std::string expected =
      "NetCDF read error: classic header refused: the name of dimension 3 declares 4294967295 "
      "bytes at byte 72, past the end of the file's 571 bytes";
  auto by_path = File::open(path);
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error().message(), expected);
  auto by_bytes = File::from_bytes(sl_testing::slurp(path));
  ASSERT_FALSE(by_bytes);
  EXPECT_EQ(by_bytes.error().message(), expected);
  EXPECT_EQ(by_bytes.error().source()->code, NC_ENOTNC);
}

}  // namespace
}  // namespace dataloft
