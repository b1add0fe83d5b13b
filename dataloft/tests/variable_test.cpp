/*
 * Checks how a File describes its dimensions and variables and how a Variable reads its values.
 * Most tests write a small file, open it, look up a variable and read it with array_f64. Some
 * build a second File from the same netCDF and HDF5 handles plus a map of inferred lengths. The
 * last test builds variables from reader data alone, without a file.
 */
#include "dataloft/variable.hpp"

#include <gtest/gtest.h>

#include "dataloft/file.hpp"
#include "fixtures.hpp"
#include "sl_testing/support.hpp"

namespace dataloft {
namespace {

using namespace dataloft_fixtures;
using sl_testing::TempDir;

// The small file with attributes on temp: units and a float _FillValue.
void write_described(const std::filesystem::path& path, int cmode) {
  // The ids are set in the define callback and used again in the data callback, so they live out
  // here and are captured by reference. Nothing is written to series, which leaves rec at length
  // 0.
  int x = -1, rec = -1, temp = -1, series = -1, answer = -1;
  write_netcdf(
      path, cmode,
      [&](int ncid) {
        NC_OK(nc_def_dim(ncid, "x", 3, &x));
        NC_OK(nc_def_dim(ncid, "rec", NC_UNLIMITED, &rec));
        NC_OK(nc_def_var(ncid, "temp", NC_FLOAT, 1, &x, &temp));
        NC_OK(nc_put_att_text(ncid, temp, "units", 1, "K"));
        const float fill = -999.0f;
        NC_OK(nc_put_att_float(ncid, temp, "_FillValue", NC_FLOAT, 1, &fill));
        NC_OK(nc_def_var(ncid, "series", NC_DOUBLE, 1, &rec, &series));
        NC_OK(nc_def_var(ncid, "answer", NC_INT, 0, nullptr, &answer));
      },
      [&](int ncid) {
        const float values[] = {1.5f, -999.0f, 3.5f};
        NC_OK(nc_put_var_float(ncid, temp, values));
        const int a = 42;
        NC_OK(nc_put_var_int(ncid, answer, &a));
      });
}

// Creation modes for the classic, 64-bit offset, 64-bit data and netCDF-4 formats; the tests that
// loop over them expect the same answers from each.
const int kModes[] = {0, NC_64BIT_OFFSET, NC_64BIT_DATA, NC_NETCDF4};

TEST(FileDimension, StoredLengthAbsentOrUnresolved) {
  TempDir dir;
  for (int cmode : kModes) {
    write_described(dir / "d.nc", cmode);
    auto file = File::open(dir / "d.nc");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->dimension("x"), (Dimension{"x", 3, false})) << cmode;
    EXPECT_FALSE(file->dimension("nMeasures"));
    EXPECT_FALSE(file->dimension("rec")) << cmode;  // zero-length unlimited, nothing inferred
    // Shares the open handles and adds an override, so rec now resolves to 12 and still counts as
    // unlimited.
    File inferred(file->netcdf(), file->hdf5(),
                  std::make_shared<const DimensionOverrides>(DimensionOverrides{{"rec", 12}}));
    EXPECT_EQ(inferred.dimension("rec"), (Dimension{"rec", 12, true})) << cmode;
  }
}

TEST(FileVariable, DimensionsAndAttributes) {
  TempDir dir;
  for (int cmode : kModes) {
    write_described(dir / "v.nc", cmode);
    auto file = File::open(dir / "v.nc");
    ASSERT_TRUE(file);
    auto temp = file->variable("temp");
    ASSERT_TRUE(temp) << cmode;
    EXPECT_EQ(temp->name, "temp");
    EXPECT_EQ(temp->dimensions, (std::vector<Dimension>{{"x", 3, false}}));
    EXPECT_FALSE(temp->has_overridden_dims);
    ASSERT_EQ(temp->attributes.size(), 2u);
    EXPECT_EQ(temp->attributes[0], (Attribute{"units", {std::string("K")}}));
    EXPECT_EQ(temp->attributes[1].name, "_FillValue");
    // The attribute keeps its stored float type; as_f64 widens it, and -999 is exact in both.
    EXPECT_EQ(temp->attributes[1].value.kind(), AttributeValue::Kind::F32);
    EXPECT_EQ(temp->attributes[1].value.as_f64(), -999.0);

    // One unresolved dimension is enough to make the whole variable unavailable.
    EXPECT_FALSE(file->variable("series")) << cmode;  // uses the unresolved rec
    EXPECT_FALSE(file->variable("missing"));

    auto answer = file->variable("answer");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->dimensions.empty());
    auto scalar = answer->array_f64();
    ASSERT_TRUE(scalar);
    EXPECT_TRUE(scalar->shape.empty());
    EXPECT_EQ(scalar->values, (std::vector<double>{42.0}));
  }
}

TEST(FileVariable, ReadsTheSameAfterItsFileIsGone) {
  TempDir dir;
  for (int cmode : kModes) {
    write_described(dir / "gone.nc", cmode);
    // Lives outside the block, so the File is gone by the time of the read and the variable itself
    // must keep the data reachable. The -999 comes back as stored, although it equals _FillValue.
    std::optional<Variable> temp;
    {
      auto file = File::open(dir / "gone.nc");
      ASSERT_TRUE(file);
      temp = file->variable("temp");
    }
    ASSERT_TRUE(temp);
    auto got = temp->array_f64();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->shape, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(got->values, (std::vector<double>{1.5, -999.0, 3.5}));
  }
}

TEST(FileVariable, LargeVariableIsDescribedButNotRead) {
  TempDir dir;
  auto path = dir / "big.nc";
  int dims[2];
  int var = -1;
  // Each dimension is within its own limit, so lookup succeeds; the product, 10,000 x 20,000 =
  // 200,000,000, is refused when the values are asked for.
  write_netcdf(path, NC_NETCDF4, [&](int ncid) {
    NC_OK(nc_def_dim(ncid, "rows", 10'000, &dims[0]));
    NC_OK(nc_def_dim(ncid, "cols", 20'000, &dims[1]));
    NC_OK(nc_def_var(ncid, "big", NC_FLOAT, 2, dims, &var));
  });
  auto big = File::open(path)->variable("big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->array_f64().error(),
            (Error{Error::ArrayTooLarge{"big", 200'000'000, 134'217'728}}));
}

TEST(FileVariable, NoHdf5FallbackForVariables) {
  TempDir dir;
  write_hdf5_only(dir / "h.nc", {1, 2, 3, 4, 5});
  auto file = File::open(dir / "h.nc");
  ASSERT_TRUE(file);
  auto v = file->variable("v");
  ASSERT_TRUE(v);
  // The variable reports the netCDF error as it is, while the file's own read_array_f64 succeeds
  // on the same name.
  EXPECT_EQ(v->array_f64().error(), netcdf_error(NC_EEDGE));
  EXPECT_TRUE(file->read_array_f64("v"));
}

TEST(FileVariable, InferredDimensionsAreValidated) {
  TempDir dir;
  write_described(dir / "c.nc", 0);
  write_described(dir / "n.nc", NC_NETCDF4);
  // The override equals the true length of x, so the classic file's refusal below comes from the
  // lack of an HDF5 handle to check against, not from a wrong number.
  auto map = std::make_shared<const DimensionOverrides>(DimensionOverrides{{"x", 3}});
  auto classic = File::open(dir / "c.nc");
  // Lookup still succeeds and marks the variable as overridden; the check waits until the values
  // are read.
  auto temp = File(classic->netcdf(), classic->hdf5(), map).variable("temp");
  ASSERT_TRUE(temp);
  EXPECT_TRUE(temp->has_overridden_dims);
  EXPECT_EQ(temp->array_f64().error().message(),
            "HDF5 read error: cannot validate overridden dimensions for dataset temp: the file "
            "has no HDF5 handle");
  auto nc4 = File::open(dir / "n.nc");
  auto checked = File(nc4->netcdf(), nc4->hdf5(), map).variable("temp");
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->array_f64());
}

TEST(VariableTryFromReader, ResolvesEachDimensionInOrder) {
  auto map = std::make_shared<const DimensionOverrides>(DimensionOverrides{{"time", 24}});
  ReaderVariable described{"t", {{"time", 0, true}, {"level", 10, false}}};
  // Null handles will do, because describing a variable reads no data.
  auto built = Variable::try_from_reader(nullptr, nullptr, map, described, {});
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->has_overridden_dims);
  EXPECT_EQ(built->dimensions, (std::vector<Dimension>{{"time", 24, true}, {"level", 10, false}}));

  // Both dimensions are faulty: level is too long and rec is unresolved. The error is about level,
  // the first in order.
  ReaderVariable unresolved{"u", {{"level", 30'000'000, false}, {"rec", 0, true}}};
  EXPECT_EQ(Variable::try_from_reader(nullptr, nullptr, map, unresolved, {}).error(),
            (Error{Error::DimensionLimit{"level", 30'000'000, 25'000'000}}));
  // The map holds time, but a variable without dimensions uses none of it, so the flag stays
  // false.
  EXPECT_FALSE(
      Variable::try_from_reader(nullptr, nullptr, map, {"s", {}}, {})->has_overridden_dims);
}

}  // namespace
}  // namespace dataloft
