// The DMW granule reader over netCDF-4 images built from the input through
// the netCDF C API: with or without "nMeasures" (fixed or unlimited, up to
// 4096 long), any of the eight variables present or not, of one of several
// types, of the right or a wrong length, with or without a fill value, and
// values drawn from the edges the screening tests. The image is read back
// through dataloft from bytes and the counts must keep their invariants.
// The layout and values vary, not the HDF5 bytes.

#include <fuzzer/FuzzedDataProvider.h>
#include <netcdf.h>
#include <netcdf_mem.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "sl_sat/dmw.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::array<const char*, 8> kNames = {
    "lat", "lon", "pressure", "wind_speed", "wind_direction", "time", "local_zenith_angle", "DQF"};
constexpr std::array<nc_type, 7> kTypes = {NC_FLOAT, NC_DOUBLE, NC_BYTE, NC_SHORT,
                                           NC_INT,   NC_UBYTE,  NC_CHAR};
constexpr std::array<double, 16> kEdges = {0,
                                           -0.0,
                                           -999,
                                           90,
                                           90.0001,
                                           -90,
                                           500,
                                           1e-6,
                                           -0.5,
                                           0.5,
                                           0.4,
                                           4e9,
                                           4000000001,
                                           -1,
                                           std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity()};

double value(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return kEdges[in.ConsumeIntegralInRange<std::size_t>(0, kEdges.size() - 1)];
  return in.ConsumeFloatingPoint<double>();
}

struct Defined {
  int id = -1;
  nc_type type = NC_FLOAT;
  std::size_t len = 0;
};

// Builds the image; empty when the library refuses a step.
std::string build_image(FuzzedDataProvider& in) {
  int nc = -1;
  if (nc_create_mem("fuzz.nc", NC_NETCDF4, 0, &nc) != NC_NOERR) return {};
  const bool has_measures = in.ConsumeBool();
  const bool unlimited = in.ConsumeBool();
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4096);
  int main_dim = -1, other_dim = -1;
  nc_def_dim(nc, has_measures ? "nMeasures" : "other", unlimited ? NC_UNLIMITED : n, &main_dim);
  const std::size_t other_len = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  nc_def_dim(nc, "fewer", other_len, &other_dim);
  std::vector<Defined> vars;
  for (const char* name : kNames) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) continue;  // absent
    Defined d;
    d.type = kTypes[in.ConsumeIntegralInRange<std::size_t>(0, kTypes.size() - 1)];
    const bool wrong_length = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const int dim = wrong_length ? other_dim : main_dim;
    d.len = wrong_length ? other_len : n;
    if (nc_def_var(nc, name, d.type, 1, &dim, &d.id) != NC_NOERR) continue;
    if (d.type != NC_CHAR && in.ConsumeBool()) {
      const double fill = in.ConsumeBool() ? -999.0 : value(in);
      nc_put_att_double(nc, d.id, "_FillValue", d.type, 1, &fill);
    }
    vars.push_back(d);
  }
  if (nc_enddef(nc) != NC_NOERR) {
    nc_abort(nc);
    return {};
  }
  for (const Defined& d : vars) {
    std::vector<double> values(d.len);
    for (double& v : values) v = value(in);
    const std::size_t start = 0;
    if (d.type == NC_CHAR) {
      std::string chars(d.len, 'x');
      nc_put_vara_text(nc, d.id, &start, &d.len, chars.data());
    } else {
      nc_put_vara_double(nc, d.id, &start, &d.len, values.data());  // NC_ERANGE is fine
    }
  }
  NC_memio memio{};
  if (nc_close_memio(nc, &memio) != NC_NOERR) return {};
  std::string image(static_cast<const char*>(memio.memory), memio.size);
  std::free(memio.memory);
  return image;
}

void check_content(const sl_sat::dmw::DmwContent& content) {
  const sl_sat::dmw::DmwCounts& c = content.counts;
  std::uint64_t by_value = 0;
  for (const auto& [flag, count] : c.dqf_by_value) by_value += count;
  check(c.vectors_in_file == c.dqf_fill + by_value);
  const auto zero = c.dqf_by_value.find(0);
  check(c.dqf_good == (zero == c.dqf_by_value.end() ? 0 : zero->second));
  check(c.dqf_good ==
        c.fill_position + c.fill_pressure + c.fill_wind + c.fill_time + c.vectors_good);
  check(c.vectors_good == content.vectors.size());
  for (const sl_sat::dmw::DmwVector& v : content.vectors) {
    check(std::fabs(v.lat) <= 90 && std::isfinite(v.lon) && v.pressure > 0);
    check(v.wind_speed >= 0 && std::isfinite(v.wind_direction));
  }
  if (c.empty) check(content.vectors.empty() && c.vectors_in_file == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string image = build_image(in);
  if (image.empty()) return 0;
  auto file = dataloft::File::from_bytes(image);
  if (!file) return 0;
  auto content = sl_sat::dmw::read_dmw_content(*file, "fuzz");
  if (content) check_content(*content);
  return 0;
}
