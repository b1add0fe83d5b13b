/*
 * Writes small files through the netCDF and HDF5 C interfaces, opens them with File by path or
 * from bytes, and reads variables and attributes back. Both ways of opening are expected to agree
 * on values and on refusals. A variable read uses the netCDF reader and can fall back to the HDF5
 * dataset of the same name, so some files are built to work through one of the two only. Size
 * limits and inferred dimension lengths add further conditions on such a read.
 */
#include "dataloft/file.hpp"

#include <gtest/gtest.h>

#include "dataloft/variable.hpp"
#include "fixtures.hpp"
#include "sl_testing/support.hpp"

namespace dataloft {
namespace {

using namespace dataloft_fixtures;
using sl_testing::TempDir;

// One on-disk format to run a test in. cmode is the create mode handed to the netCDF writer; hdf5
// says whether an opened File must have a non-null hdf5() handle, which only the netCDF-4 row
// expects.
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
    // Held as a std::string built from s literals because the version3 bytes contain NULs: taken
    // from a plain C string they would end after four bytes instead of twelve.
    std::string bytes;
  };
  // The near misses matter most: three lacks the version byte, version3 has a version byte other
  // than 1, 2 or 5, and short-hdf5 stops after seven of the eight signature bytes.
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
  // The first 64 bytes keep the eight-byte HDF5 signature but lose what follows, so the file still
  // looks like netCDF-4 and the failure arises only when its contents are parsed.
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
    // Overwriting before freeing makes a retained pointer visible: a late read would meet 0xAA
    // bytes or freed memory instead of the title and the three values. The reads below therefore
    // have to stay after the reset.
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
  // Both settings belong to the HDF5 library and not to the File, so they are queried after an
  // open has run. A null handler means that HDF5 prints no error stack by itself.
  H5E_auto2_t func = nullptr;
  void* data = nullptr;
  H5Eget_auto2(H5E_DEFAULT, &func, &data);
  EXPECT_EQ(func, nullptr);
  // Starts at 1 so that a query which wrote nothing could not pass. A mask of 0 means that no
  // plugin type may be loaded.
  unsigned int state = 1;
  H5PLget_loading_state(&state);
  EXPECT_EQ(state, 0u);
}

// The two sets share their first two values and differ in the last flag, true for a path and false
// for bytes. Tests that need bytes to read exactly as a path does pass path_reader_options() for
// that reason.
TEST(FileOpen, ReaderOptions) {
  EXPECT_EQ(path_reader_options(), (ReaderOptions{67'108'864, 521, true}));
  EXPECT_EQ(bytes_reader_options(), (ReaderOptions{67'108'864, 521, false}));
}

// A program that reads a file's bytes itself opens them with the options
// of an open by path: in every format they read as the file does by path,
// and damaged bytes are refused with the error the path gets.
TEST(FileOpen, FromBytesWithThePathOptionsReadsAsByPath) {
  TempDir dir;
  for (const FormatCase& c : kFormats) {
    auto path = dir / (std::string(c.label) + ".nc");
    write_small(path, c.cmode);
    const std::string bytes = sl_testing::slurp(path);
    auto by_path = File::open(path);
    auto by_bytes = File::from_bytes(bytes, path_reader_options());
    ASSERT_TRUE(by_path) << c.label;
    ASSERT_TRUE(by_bytes) << c.label << ": " << by_bytes.error().message();
    EXPECT_EQ(by_bytes->hdf5() != nullptr, c.hdf5) << c.label;
    EXPECT_EQ(by_bytes->read_f64("temp"), by_path->read_f64("temp")) << c.label;
    EXPECT_EQ(by_bytes->attribute("title"), by_path->attribute("title")) << c.label;

    // The cuts leave different amounts to work with: 3 bytes are too few for a full signature, 64
    // hold the signature with little behind it, and half the size leaves a larger partial file.
    for (std::size_t cut : {std::size_t{3}, std::size_t{64}, bytes.size() / 2}) {
      sl_testing::spit(dir / "cut.nc", bytes.substr(0, cut));
      auto cut_path = File::open(dir / "cut.nc");
      auto cut_bytes = File::from_bytes(bytes.substr(0, cut), path_reader_options());
      ASSERT_FALSE(cut_path) << c.label << " cut at " << cut;
      ASSERT_FALSE(cut_bytes) << c.label << " cut at " << cut;
      EXPECT_EQ(cut_bytes.error().message(), cut_path.error().message())
          << c.label << " cut at " << cut;
    }
  }
}

// Adds to the root group of the netCDF-4 file at `path` an attribute
// "odd" holding an object reference, a type netCDF cannot decode.
void add_reference_attribute(const std::filesystem::path& path) {
  // Opened for update, so the netCDF content written earlier stays. A failed assertion here
  // returns from this helper only, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  hid_t space = H5Screate(H5S_SCALAR);
  hid_t attr = H5Acreate2(file, "odd", H5T_STD_REF_OBJ, space, H5P_DEFAULT, H5P_DEFAULT);
  hobj_ref_t ref;
  // The reference points at the dataset temp, so the file must already hold one, as write_small
  // leaves it. An object reference needs no dataspace, hence the -1.
  H5_OK(H5Rcreate(&ref, file, "temp", H5R_OBJECT, -1));
  H5_OK(H5Awrite(attr, H5T_STD_REF_OBJ, &ref));
  // The attribute is closed before the file: by default HDF5 keeps a file open underneath while
  // objects in it are still open, and the tests reopen this one right away.
  H5Aclose(attr);
  H5Sclose(space);
  H5Fclose(file);
}

// An attribute of a type the netCDF reader cannot decode (an HDF5 object
// reference) on a netCDF-4 file. The reader skips such attributes in every
// open, from a path and from bytes alike.
TEST(FileOpen, UndecodableAttributeIsSkipped) {
  TempDir dir;
  auto path = dir / "odd.nc";
  write_small(path, NC_NETCDF4);
  ASSERT_NO_FATAL_FAILURE(add_reference_attribute(path));

  auto by_path = File::open(path);
  ASSERT_TRUE(by_path) << by_path.error().message();
  EXPECT_FALSE(by_path->attribute("odd"));
  EXPECT_TRUE(by_path->attribute("title"));
  auto by_bytes = File::from_bytes(sl_testing::slurp(path));
  ASSERT_TRUE(by_bytes) << by_bytes.error().message();
  EXPECT_FALSE(by_bytes->attribute("odd"));
}

// Bytes opened with the options of an open by path read as that open
// reads the file: the same handles, lengths, values, fallbacks, skipped
// attributes and refusals.
TEST(FileOpen, FromBytesWithPathOptionsReadsAsThePath) {
  TempDir dir;
  std::vector<std::filesystem::path> files;
  for (const FormatCase& c : kFormats) {
    files.push_back(dir / (std::string(c.label) + ".nc"));
    write_small(files.back(), c.cmode);
  }
  files.push_back(dir / "hdf5only.nc");
  write_hdf5_only(files.back(), {0.5f, 1.5f, 2.5f, 3.5f, 4.5f});
  files.push_back(dir / "odd.nc");
  write_small(files.back(), NC_NETCDF4);
  ASSERT_NO_FATAL_FAILURE(add_reference_attribute(files.back()));
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    auto by_path = File::open(path);
    auto by_bytes = File::from_bytes(sl_testing::slurp(path), path_reader_options());
    ASSERT_TRUE(by_path && by_bytes);
    EXPECT_EQ(by_bytes->hdf5() != nullptr, by_path->hdf5() != nullptr);
    EXPECT_EQ(by_bytes->dimension_overrides(), by_path->dimension_overrides());
    for (const char* name : {"title", "odd", "none"}) {
      EXPECT_EQ(by_bytes->attribute(name), by_path->attribute(name)) << name;
    }
    // The names cover both fixtures, so some are missing from a given file; there the two opens
    // must fail with equal errors instead of giving equal arrays.
    for (const char* name : {"temp", "answer", "series", "rec", "v", "c", "none"}) {
      auto a = by_path->read_array_f64(name);
      auto b = by_bytes->read_array_f64(name);
      ASSERT_EQ(b.has_value(), a.has_value()) << name;
      if (a) {
        EXPECT_EQ(b->shape, a->shape) << name;
        EXPECT_EQ(b->values, a->values) << name;
      } else {
        EXPECT_EQ(b.error(), a.error()) << name;
      }
    }
  }
  for (const char* bytes : {"CDF", "text", ""}) {
    sl_testing::spit(dir / "refused", bytes);
    EXPECT_EQ(File::from_bytes(bytes, path_reader_options()).error(),
              File::open(dir / "refused").error());
  }
}

// ---- reading variables and attributes ----

TEST(FileRead, VariablesOfEveryFormat) {
  TempDir dir;
  for (const FormatCase& c : kFormats) {
    auto path = dir / (std::string(c.label) + ".nc");
    write_small(path, c.cmode);
    auto file = File::open(path);
    ASSERT_TRUE(file) << c.label;
    auto temp = file->read_array_f64("temp");
    ASSERT_TRUE(temp) << c.label << ": " << temp.error().message();
    EXPECT_EQ(temp->shape, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(temp->values, (std::vector<double>{1.5, 2.5, 3.5}));
    auto answer = file->read_array_f64("answer");
    ASSERT_TRUE(answer) << c.label;
    EXPECT_TRUE(answer->shape.empty());
    EXPECT_EQ(file->read_f64("answer").value(), (std::vector<double>{42.0}));

    // The record dimension has no records and nothing to infer it from.
    auto series = file->read_array_f64("series");
    ASSERT_FALSE(series) << c.label;
    EXPECT_EQ(series.error().message(), "unlimited dimension rec has an unresolved zero length");

    auto unknown = file->read_array_f64("nothing");
    ASSERT_FALSE(unknown) << c.label;
    EXPECT_EQ(unknown.error(), netcdf_error(NC_ENOTVAR)) << c.label;
    EXPECT_EQ(file->read_f64("nothing").error(), unknown.error());
  }
}

TEST(FileRead, TextVariableIsTheReadersError) {
  TempDir dir;
  for (const FormatCase& c : kFormats) {
    auto path = dir / (std::string(c.label) + ".nc");
    int n = -1, label = -1;
    write_netcdf(
        path, c.cmode,
        [&](int ncid) {
          NC_OK(nc_def_dim(ncid, "n", 4, &n));
          NC_OK(nc_def_var(ncid, "label", NC_CHAR, 1, &n, &label));
        },
        [&](int ncid) { NC_OK(nc_put_var_text(ncid, label, "abcd")); });
    auto got = File::open(path)->read_array_f64("label");
    // netCDF does not convert between text and numbers, so NC_ECHAR is expected in every format,
    // and the HDF5 handle of a netCDF-4 file must not change that.
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error(), netcdf_error(NC_ECHAR)) << c.label;
  }
}

// Each variable breaks one limit only. big has 10,000 x 20,000 = 200,000,000 elements, over
// 134,217,728, though both dimensions are under 25,000,000. wide has 30,000,000 elements, under
// the element limit, but its single dimension is too long.
TEST(FileRead, LimitsComeBeforeAnyValueIsRead) {
  TempDir dir;
  auto path = dir / "big.nc";
  int dims[2];
  int var = -1;
  write_netcdf(path, NC_NETCDF4, [&](int ncid) {
    NC_OK(nc_def_dim(ncid, "rows", 10'000, &dims[0]));
    NC_OK(nc_def_dim(ncid, "cols", 20'000, &dims[1]));
    NC_OK(nc_def_var(ncid, "big", NC_FLOAT, 2, dims, &var));
    // Reusing dims[0] is fine here because nc_def_var has already taken the ids for big.
    NC_OK(nc_def_dim(ncid, "long", 30'000'000, &dims[0]));
    NC_OK(nc_def_var(ncid, "wide", NC_FLOAT, 1, dims, &var));
  });
  auto file = File::open(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->read_array_f64("big").error().message(),
            "array big has 200000000 elements; supported maximum is 134217728");
  EXPECT_EQ(file->read_array_f64("wide").error().message(),
            "dimension long has length 30000000; supported maximum is 25000000");
}

// Inferred lengths cannot be made through the netCDF writer (it reports the
// real length of every dimension), so these files state their map.
File with_overrides(const File& file, DimensionOverrides map) {
  // The new File is built on the handles of the given one and differs in its map alone. Callers
  // pass a temporary that is gone after the statement, so the returned File has to keep those
  // handles alive itself.
  return File(file.netcdf(), file.hdf5(), std::make_shared<const DimensionOverrides>(map));
}

TEST(FileRead, InferredLengthsAreValidatedAgainstHdf5) {
  TempDir dir;
  write_small(dir / "classic.nc", 0);
  write_small(dir / "nc4.nc", NC_NETCDF4);
  // 3 is the true length of x, so the refusal comes from the missing HDF5 handle and not from a
  // wrong value: a classic file has no dataset to check an inferred length against.
  auto classic = with_overrides(*File::open(dir / "classic.nc"), {{"x", 3}});
  EXPECT_EQ(classic.read_array_f64("temp").error(),
            hdf5_error("cannot validate overridden dimensions for dataset temp: the file has "
                       "no HDF5 handle"));
  EXPECT_TRUE(classic.read_array_f64("answer"));  // uses no inferred dimension

  // rec = 2 replaces the zero length that otherwise ends a read of series with the unresolved
  // dimension error. For x the map states the real length, so temp reads as usual.
  auto nc4 = with_overrides(*File::open(dir / "nc4.nc"), {{"x", 3}, {"rec", 2}});
  auto temp = nc4.read_array_f64("temp");
  ASSERT_TRUE(temp) << temp.error().message();
  EXPECT_EQ(temp->values, (std::vector<double>{1.5, 2.5, 3.5}));
  // The resolved length is 2, but the shape is what the reader returned.
  auto series = nc4.read_array_f64("series");
  ASSERT_TRUE(series) << series.error().message();
  EXPECT_EQ(series->shape, (std::vector<std::uint64_t>{0}));
}

TEST(FileRead, ValidationAppliesTheLimitsToTheDatasetShape) {
  TempDir dir;
  auto path = dir / "wide.nc";
  int dim = -1, var = -1;
  write_netcdf(path, NC_NETCDF4, [&](int ncid) {
    NC_OK(nc_def_dim(ncid, "long", 30'000'000, &dim));
    NC_OK(nc_def_var(ncid, "wide", NC_FLOAT, 1, &dim, &var));
  });
  // The stated length 5 is far below the limit, so a check of the map alone would let this read
  // pass; the error has to come from the dataset's own 30,000,000. It names the dataset wide,
  // where the ordinary limit check names the dimension long.
  auto file = with_overrides(*File::open(path), {{"long", 5}});
  EXPECT_EQ(file.read_array_f64("wide").error(),
            (Error{Error::DimensionLimit{"wide", 30'000'000, 25'000'000}}));
}

TEST(FileRead, FallsBackToTheHdf5DatasetOfTheName) {
  TempDir dir;
  auto path = dir / "hdf5only.nc";
  write_hdf5_only(path, {0.5f, 1.5f, 2.5f, 3.5f, 4.5f});
  auto file = File::open(path);
  ASSERT_TRUE(file) << file.error().message();

  // The netCDF reader shows no variable rec; the dataset is read instead.
  auto rec = file->read_array_f64("rec");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->shape, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(rec->values, (std::vector<double>{0.5, 1.5, 2.5, 3.5, 4.5}));

  // The netCDF reader knows v but cannot read it; the dataset can.
  auto v = file->read_array_f64("v");
  // v is tied to a dimension of length 10 but holds 5 values, so a netCDF read of 10 runs past the
  // end. The fallback must take its length from the dataset.
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->values, (std::vector<double>{1, 2, 3, 4, 5}));

  // 64-bit integers are no fallback type: the netCDF reader's error stands.
  auto c = file->read_array_f64("c");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), netcdf_error(NC_EEDGE));
  EXPECT_EQ(c.error().message(), "NetCDF read error: NetCDF: Start+count exceeds dimension bound");

  // No dataset of this name exists either, so the netCDF error is the one reported.
  EXPECT_EQ(file->read_array_f64("none").error(), netcdf_error(NC_ENOTVAR));
}

TEST(FileRead, ImagesFromBytesStayApart) {
  TempDir dir;
  write_hdf5_only(dir / "a.nc", {1, 1, 1, 1, 1});
  write_hdf5_only(dir / "b.nc", {2, 2, 2, 2, 2});
  // Both images are open before either is read, so if they shared state, one would return the
  // other's values. rec is reachable only through the HDF5 fallback, which makes this a check of
  // the HDF5 handles built from bytes.
  auto a = File::from_bytes(sl_testing::slurp(dir / "a.nc"));
  auto b = File::from_bytes(sl_testing::slurp(dir / "b.nc"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->read_f64("rec").value(), std::vector<double>(5, 1.0));
  EXPECT_EQ(b->read_f64("rec").value(), std::vector<double>(5, 2.0));
}

TEST(FileAttribute, EveryKind) {
  TempDir dir;
  auto path = dir / "attrs.nc";
  const signed char i8[] = {-1, 2};
  const short i16[] = {-300};
  const int i32[] = {-70000, 1};
  const float f32[] = {-999.0f};
  const double f64[] = {0.25, 0.5};
  // The unsigned values lie beyond the signed range of the same width, so reading them through the
  // signed type would show: 255 would become -1, and 4,000,000,000 exceeds the 32-bit maximum of
  // 2,147,483,647.
  const unsigned char u8[] = {255};
  const unsigned short u16[] = {65535};
  const unsigned int u32[] = {4'000'000'000u};
  const long long i64[] = {-9'000'000'000'000'000'000LL};
  // This is 2^64 - 1, which no double holds exactly, so a detour through floating point would show
  // up too, by rounding to 2^64.
  const unsigned long long u64[] = {18'446'744'073'709'551'615ULL};
  const char* strings[] = {"one", "two"};
  write_netcdf(path, NC_NETCDF4, [&](int ncid) {
    NC_OK(nc_put_att_schar(ncid, NC_GLOBAL, "i8", NC_BYTE, 2, i8));
    // The literal is split because a hex escape takes every hex digit after it, and the 2 would
    // join the FF. A 0xFF byte is not valid UTF-8, so the three bytes must come back unchanged and
    // not as repaired text.
    NC_OK(nc_put_att_text(ncid, NC_GLOBAL, "text", 3,
                          "1\xFF"
                          "2"));
    NC_OK(nc_put_att_short(ncid, NC_GLOBAL, "i16", NC_SHORT, 1, i16));
    NC_OK(nc_put_att_int(ncid, NC_GLOBAL, "i32", NC_INT, 2, i32));
    NC_OK(nc_put_att_float(ncid, NC_GLOBAL, "f32", NC_FLOAT, 1, f32));
    NC_OK(nc_put_att_double(ncid, NC_GLOBAL, "f64", NC_DOUBLE, 2, f64));
    NC_OK(nc_put_att_uchar(ncid, NC_GLOBAL, "u8", NC_UBYTE, 1, u8));
    NC_OK(nc_put_att_ushort(ncid, NC_GLOBAL, "u16", NC_USHORT, 1, u16));
    NC_OK(nc_put_att_uint(ncid, NC_GLOBAL, "u32", NC_UINT, 1, u32));
    NC_OK(nc_put_att_longlong(ncid, NC_GLOBAL, "i64", NC_INT64, 1, i64));
    NC_OK(nc_put_att_ulonglong(ncid, NC_GLOBAL, "u64", NC_UINT64, 1, u64));
    NC_OK(nc_put_att_string(ncid, NC_GLOBAL, "strings", 2, strings));
    // Length 0 stores no values, whatever f64 holds. The attribute still exists and must read as
    // an empty vector, unlike the name that is missing altogether.
    NC_OK(nc_put_att_double(ncid, NC_GLOBAL, "none", NC_DOUBLE, 0, f64));
  });
  struct Case {
    const char* name;
    AttributeValue value;
  };
  const Case cases[] = {
      {"i8", {std::vector<std::int8_t>{-1, 2}}},
      {"text",
       {std::string("1\xFF"
                    "2")}},
      {"i16", {std::vector<std::int16_t>{-300}}},
      {"i32", {std::vector<std::int32_t>{-70000, 1}}},
      {"f32", {std::vector<float>{-999.0f}}},
      {"f64", {std::vector<double>{0.25, 0.5}}},
      {"u8", {std::vector<std::uint8_t>{255}}},
      {"u16", {std::vector<std::uint16_t>{65535}}},
      {"u32", {std::vector<std::uint32_t>{4'000'000'000u}}},
      {"i64", {std::vector<std::int64_t>{-9'000'000'000'000'000'000LL}}},
      {"u64", {std::vector<std::uint64_t>{18'446'744'073'709'551'615ULL}}},
      {"strings", {std::vector<std::string>{"one", "two"}}},
      {"none", {std::vector<double>{}}},
  };
  for (auto file : {File::open(path), File::from_bytes(sl_testing::slurp(path))}) {
    ASSERT_TRUE(file);
    for (const Case& c : cases) {
      auto got = file->attribute(c.name);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->value, c.value) << c.name;
    }
    EXPECT_FALSE(file->attribute("missing"));
    // The name is four bytes with a NUL in the middle. Cut short as a C string it would become i8,
    // which exists, so the lookup must not find that attribute.
    EXPECT_FALSE(file->attribute(std::string("i8\0x", 4)));
  }
}

TEST(FileAttribute, ClassicKindsAndStoredName) {
  TempDir dir;
  // The same path is rewritten for each mode, which works because write_netcdf always adds
  // NC_CLOBBER.
  for (int cmode : {0, NC_64BIT_OFFSET, NC_64BIT_DATA}) {
    auto path = dir / "classic.nc";
    const double f64[] = {1.0, -2.0};
    write_netcdf(path, cmode, [&](int ncid) {
      NC_OK(nc_put_att_text(ncid, NC_GLOBAL, "Conventions", 6, "CF-1.8"));
      NC_OK(nc_put_att_double(ncid, NC_GLOBAL, "range", NC_DOUBLE, 2, f64));
    });
    auto file = File::open(path);
    ASSERT_TRUE(file);
    auto conventions = file->attribute("Conventions");
    ASSERT_TRUE(conventions);
    EXPECT_EQ(conventions->name, "Conventions");
    EXPECT_EQ(conventions->value, AttributeValue{std::string("CF-1.8")});
    // as_f64() on the two values 1.0 and -2.0 gives the first.
    EXPECT_EQ(file->attribute("range")->value.as_f64(), 1.0);
    // Lookup is case-sensitive, so the lower-case spelling must not match Conventions.
    EXPECT_FALSE(file->attribute("conventions"));
  }
}

}  // namespace
}  // namespace dataloft
