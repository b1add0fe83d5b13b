// The L2a profile reader over files whose content the fuzzer chooses: the
// bytes pick the root time values, whether the post_Abel group exists, and
// for each of its datasets the element type, the length and the values, and
// the receiver and transmitter attributes. The file is written with the
// netCDF C API (the HDF5 library itself is not what is fuzzed here), then
// read back; a profile must hold `levels` values in each of its lists.

#include <fuzzer/FuzzedDataProvider.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sl_obs/gnssro/profile.hpp"
#include "scratch.hpp"

namespace fs = std::filesystem;

namespace {

using fuzz_scratch::check;

// Doubles that favour the values the reader and the level selection test.
double pick_value(FuzzedDataProvider& in) {
  static const double specials[] = {0.0, -0.0, 1.0, -1.0, 1e19, -1e19, 1e300, -1e300,
                                    5e-324, 86400.25, 1e9, 500.0, 0.1, 90.0, 120000.0, -999.0};
  if (in.ConsumeBool()) return specials[in.ConsumeIntegralInRange<std::size_t>(0, 15)];
  return in.ConsumeFloatingPoint<double>();
}

void put_text_attribute(FuzzedDataProvider& in, int ncid, const char* name) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return;
    case 1: {
      const std::string text = in.ConsumeRandomLengthString(16);
      nc_put_att_text(ncid, NC_GLOBAL, name, text.size(), text.data());
      return;
    }
    default: {
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 2);
      std::vector<std::string> texts;
      for (std::size_t i = 0; i < n; ++i) texts.push_back(in.ConsumeRandomLengthString(8));
      std::vector<const char*> pointers;
      for (const std::string& t : texts) pointers.push_back(t.c_str());
      nc_put_att_string(ncid, NC_GLOBAL, name, pointers.size(), pointers.data());
      return;
    }
  }
}

void put_dataset(FuzzedDataProvider& in, int group, const char* name) {
  static const nc_type types[] = {NC_DOUBLE, NC_FLOAT, NC_SHORT, NC_INT, NC_BYTE};
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return;  // left out
  const nc_type type = types[in.ConsumeIntegralInRange<std::size_t>(0, 4)];
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 12);
  int dim = 0;
  int var = 0;
  const std::string dim_name = std::string("n_") + name;
  if (nc_def_dim(group, dim_name.c_str(), length == 0 ? NC_UNLIMITED : length, &dim) != NC_NOERR ||
      nc_def_var(group, name, type, 1, &dim, &var) != NC_NOERR) {
    return;
  }
  std::vector<double> values;
  for (std::size_t i = 0; i < length; ++i) values.push_back(pick_value(in));
  if (length > 0) {
    const std::size_t start = 0;
    nc_put_vara_double(group, var, &start, &length, values.data());  // range errors are ignored
  }
}

bool write_file(FuzzedDataProvider& in, const fs::path& path) {
  int ncid = 0;
  if (nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid) != NC_NOERR) return false;
  const std::size_t times = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  int dim = 0;
  int var = 0;
  nc_def_dim(ncid, "time_dim", times == 0 ? NC_UNLIMITED : times, &dim);
  nc_def_var(ncid, "time", NC_DOUBLE, 1, &dim, &var);
  std::vector<double> values;
  for (std::size_t i = 0; i < times; ++i) values.push_back(pick_value(in));
  if (times > 0) {
    const std::size_t start = 0;
    nc_put_vara_double(ncid, var, &start, &times, values.data());
  }
  put_text_attribute(in, ncid, "receiver");
  put_text_attribute(in, ncid, "transmitter");
  if (in.ConsumeIntegralInRange<int>(0, 7) != 0) {
    int group = 0;
    if (nc_def_grp(ncid, "post_Abel", &group) == NC_NOERR) {
      for (const char* name : {"altitude", "latitude", "longitude", "refractivity", "dry_pressure",
                               "superrefraction_impact_height"}) {
        put_dataset(in, group, name);
      }
    }
  }
  return nc_close(ncid) == NC_NOERR;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const fs::path path = fuzz_scratch::scratch_dir("l2a") / "l2a.nc";
  if (!write_file(in, path)) return 0;
  auto profile = sl_gnssro::read_profile(path);
  if (profile) {
    check(profile->altitude_m.size() == profile->levels);
    check(profile->latitude_deg.size() == profile->levels);
    check(profile->longitude_deg.size() == profile->levels);
    check(profile->refractivity_n.size() == profile->levels);
    check(profile->dry_pressure_pa.size() == profile->levels);
    check(!profile->superrefraction_height_m || *profile->superrefraction_height_m > 0);
    check(profile->station.find(',') == std::string::npos);
  } else {
    check(!profile.error().message.empty());
  }
  return 0;
}
