#pragma once
// atmPrf members built from fuzz-chosen fields with the netCDF C API, in
// memory: the file's layout is what the fuzzer varies (which attributes and
// variables exist, their types, lengths and values), not the bytes of the
// format, whose decoding belongs to libnetcdf and libhdf5.

#include <fuzzer/FuzzedDataProvider.h>
#include <netcdf.h>
#include <netcdf_mem.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace gnssro_fuzz {

// Doubles that favour the values the readers and the level selection test.
inline double pick_value(FuzzedDataProvider& in) {
  static const double specials[] = {0.0,   -0.0,  1.0,    -1.0,   1e19,     -1e19,
                                    1e300, -1e300, 5e-324, 23.9,  1e9,      500.0,
                                    0.1,   90.0,  -998.0, -999.0, 1013.25, 2026.0};
  constexpr std::size_t n = sizeof specials / sizeof specials[0];
  if (in.ConsumeBool()) return specials[in.ConsumeIntegralInRange<std::size_t>(0, n - 1)];
  return in.ConsumeFloatingPoint<double>();
}

inline void put_number_attribute(FuzzedDataProvider& in, int ncid, const char* name) {
  const double v = pick_value(in);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return;  // absent
    case 1: {
      const int i = in.ConsumeIntegral<int>();
      nc_put_att_int(ncid, NC_GLOBAL, name, NC_INT, 1, &i);
      return;
    }
    case 2: {
      const std::string text = in.ConsumeRandomLengthString(8);
      nc_put_att_text(ncid, NC_GLOBAL, name, text.size(), text.data());
      return;
    }
    case 3:
      nc_put_att_double(ncid, NC_GLOBAL, name, NC_DOUBLE, 0, &v);  // an empty list
      return;
    default:
      nc_put_att_double(ncid, NC_GLOBAL, name, NC_DOUBLE, 1, &v);
      return;
  }
}

inline void put_text_attribute(FuzzedDataProvider& in, int ncid, const char* name) {
  if (in.ConsumeBool()) return;
  if (in.ConsumeBool()) {
    const int one = 1;
    nc_put_att_int(ncid, NC_GLOBAL, name, NC_INT, 1, &one);
    return;
  }
  const std::string text = in.ConsumeRandomLengthString(24);
  nc_put_att_text(ncid, NC_GLOBAL, name, text.size(), text.data());
}

/// One member's bytes, or empty when the library refused the layout.
inline std::string member_bytes(FuzzedDataProvider& in) {
  const bool netcdf4 = in.ConsumeBool();
  int ncid = 0;
  NC_memio memio{};
  if (nc_create_mem("member", netcdf4 ? NC_NETCDF4 : NC_CLOBBER, 4096, &ncid) != NC_NOERR) {
    return {};
  }
  put_text_attribute(in, ncid, "bad");
  for (const char* name : {"year", "month", "day", "hour", "minute", "second"}) {
    put_number_attribute(in, ncid, name);
  }
  put_text_attribute(in, ncid, "fileStamp");
  static const nc_type types[] = {NC_DOUBLE, NC_FLOAT, NC_INT, NC_SHORT};
  struct Planned {
    int var;
    std::vector<double> values;
  };
  std::vector<Planned> planned;
  for (const char* name : {"MSL_alt", "Lat", "Lon", "Ref", "Pres"}) {
    if (in.ConsumeIntegralInRange<int>(0, 9) == 0) continue;  // left out
    const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(1, 8);
    int dim = 0;
    int var = 0;
    const std::string dim_name = std::string("n_") + name;
    if (nc_def_dim(ncid, dim_name.c_str(), length, &dim) != NC_NOERR ||
        nc_def_var(ncid, name, types[in.ConsumeIntegralInRange<std::size_t>(0, 3)], 1, &dim, &var) !=
            NC_NOERR) {
      continue;
    }
    Planned p{var, {}};
    for (std::size_t i = 0; i < length; ++i) p.values.push_back(pick_value(in));
    planned.push_back(std::move(p));
  }
  if (!netcdf4) nc_enddef(ncid);
  for (const Planned& p : planned) {
    const std::size_t start = 0;
    const std::size_t count = p.values.size();
    nc_put_vara_double(ncid, p.var, &start, &count, p.values.data());  // range errors ignored
  }
  if (nc_close_memio(ncid, &memio) != NC_NOERR) {
    std::free(memio.memory);
    return {};
  }
  std::string bytes(static_cast<const char*>(memio.memory), memio.size);
  std::free(memio.memory);
  return bytes;
}

}  // namespace gnssro_fuzz
