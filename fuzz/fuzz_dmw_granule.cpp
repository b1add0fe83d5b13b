// The DMW granule reader over raw bytes, the image of a granule file in any
// classic version (the archive's netCDF-4 granules are left out, see
// scratch.hpp): the classic header check, then the netCDF reader, see exactly
// what the fuzzer wrote, and the counts of whatever reads must keep their
// invariants.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scratch.hpp"
#include "sl_sat/dmw.hpp"

namespace {

using fuzz_scratch::check;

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
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  if (fuzz_scratch::carries_hdf5_signature(image)) return 0;
  auto file = dataloft::File::from_bytes(image);
  if (!file) return 0;
  auto content = sl_sat::dmw::read_dmw_content(*file, "fuzz");
  if (content) check_content(*content);
  return 0;
}
