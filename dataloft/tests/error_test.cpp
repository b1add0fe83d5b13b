/*
 * Checks what an Error reports about itself: the readable message(), the structural debug() text,
 * and a source() that only wrapped NetCDF failures provide, for errors made by the two factories
 * and for those built directly from their payloads.
 */
#include "dataloft/error.hpp"

#include <gtest/gtest.h>
#include <netcdf.h>

namespace dataloft {
namespace {

TEST(Error, TextsAndDiagnostics) {
  struct Case {
    Error error;
    std::string message;
    std::string debug;
  };
  // The HDF5 row shows how the two texts differ: message() passes quotes and the newline through
  // raw, while debug() writes them as backslash escapes.
  const Case cases[] = {
      {netcdf_error(NC_ENOTVAR), "NetCDF read error: NetCDF: Variable not found",
       "Netcdf(NetcdfError { code: -49, text: \"NetCDF: Variable not found\" })"},
      {hdf5_error("v: bad \"type\"\n"), "HDF5 read error: v: bad \"type\"\n",
       "Hdf5(\"v: bad \\\"type\\\"\\n\")"},
      {Error{Error::DimensionLimit{"v", 25'000'001, 25'000'000}},
       "dimension v has length 25000001; supported maximum is 25000000",
       "DimensionLimit { name: \"v\", size: 25000001, max: 25000000 }"},
      {Error{Error::UnresolvedDimension{"time"}},
       "unlimited dimension time has an unresolved zero length",
       "UnresolvedDimension { name: \"time\" }"},
      {Error{Error::ArrayShapeOverflow{"v", {3, 4}}},
       "array shape for v overflows its element count: [3, 4]",
       "ArrayShapeOverflow { name: \"v\", shape: [3, 4] }"},
      {Error{Error::ArrayTooLarge{"v", 134'225'920, 134'217'728}},
       "array v has 134225920 elements; supported maximum is 134217728",
       "ArrayTooLarge { name: \"v\", elements: 134225920, max: 134217728 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Error, OnlyNetcdfHasACause) {
  Error netcdf = netcdf_error(NC_ENOTNC);
  // Must hold before the next line, which dereferences the pointer.
  ASSERT_NE(netcdf.source(), nullptr);
  EXPECT_EQ(netcdf.source()->code, NC_ENOTNC);
  EXPECT_EQ(hdf5_error("x").source(), nullptr);
  EXPECT_EQ((Error{Error::UnresolvedDimension{"t"}}).source(), nullptr);
}

// A positive code is a system errno, while netCDF's own codes are negative, so ENOENT has to give
// the operating system's wording.
TEST(Error, OsErrorsKeepTheSystemText) {
  EXPECT_EQ(netcdf_error(ENOENT).message(), "NetCDF read error: No such file or directory");
}

}  // namespace
}  // namespace dataloft
