// The L2a profile reader over a file holding the fuzzer's raw bytes, opened
// by path as the table command opens it, the classic header check first; a
// profile must hold `levels` values in each of its lists. The real archive's
// files are netCDF-4 (the post_Abel group), which is left out here (see
// scratch.hpp): the classic images reach the open, the checks and the
// reader's refusals.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "scratch.hpp"
#include "sl_obs/gnssro/profile.hpp"

namespace fs = std::filesystem;

namespace {

using fuzz_scratch::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (fuzz_scratch::carries_hdf5_signature(
          std::string_view(reinterpret_cast<const char*>(data), size))) {
    return 0;
  }
  static const fs::path path = fuzz_scratch::scratch_dir("l2a") / "l2a.nc";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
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
