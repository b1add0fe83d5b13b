/*
 * Writes a NetCDF-4 file with one compressed variable of doubles per column, all over a single
 * shared dimension whose length is that of the latitude column. Dimension and variables are
 * defined first, then define mode ends and the values are written. Failures are reported to the
 * running test and also make the result false.
 */
#include "sl_testing/dmw_granule.hpp"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <utility>

namespace sl_testing {

bool write_dmw_granule(const DmwGranuleSpec& spec, const std::filesystem::path& out) {
  int failed = NC_NOERR;
  // Keeps the first error only. Later calls are still made after a failure, but their errors,
  // often mere consequences, do not replace it.
  const auto check = [&](int status) {
    if (failed == NC_NOERR && status != NC_NOERR) failed = status;
    return failed == NC_NOERR;
  };
  const std::pair<const char*, const DmwColumn*> columns[] = {
      {"lat", &spec.lat},
      {"lon", &spec.lon},
      {"pressure", &spec.pressure},
      {"wind_speed", &spec.wind_speed},
      {"wind_direction", &spec.wind_direction},
      {"time", &spec.time},
      {"local_zenith_angle", &spec.local_zenith_angle},
      {"DQF", &spec.dqf},
  };
  int nc = -1;
  int dim = -1;
  std::filesystem::create_directories(out.parent_path());
  if (!check(nc_create(out.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc))) {
    ADD_FAILURE() << out << ": " << nc_strerror(failed);
    return false;
  }
  // A length of 0 is NC_UNLIMITED to the library, so empty columns give an unlimited dimension
  // without records.
  check(nc_def_dim(nc, "nMeasures", spec.lat.values.size(), &dim));
  std::vector<int> ids;
  for (const auto& [name, column] : columns) {
    int id = -1;
    check(nc_def_var(nc, name, NC_DOUBLE, 1, &dim, &id));
    check(nc_def_var_chunking(nc, id, NC_CHUNKED, &spec.chunk));
    check(nc_def_var_deflate(nc, id, 1, 1, 1));
    // The attribute has the type of its variable, as the library demands, and is set before any
    // value is written.
    if (column->fill) check(nc_put_att_double(nc, id, "_FillValue", NC_DOUBLE, 1, &*column->fill));
    ids.push_back(id);
  }
  check(nc_enddef(nc));
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::vector<double>& values = columns[k].second->values;
    // nc_put_var_double takes as many values as the dimension is long, so a shorter column would
    // be read past its end.
    if (values.size() != spec.lat.values.size()) {
      ADD_FAILURE() << columns[k].first << " has another length than lat";
      nc_close(nc);
      return false;
    }
    if (!values.empty()) check(nc_put_var_double(nc, ids[k], values.data()));
  }
  check(nc_close(nc));
  if (failed != NC_NOERR) ADD_FAILURE() << out << ": " << nc_strerror(failed);
  return failed == NC_NOERR;
}

}  // namespace sl_testing
