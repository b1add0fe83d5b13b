// One atmPrf member of a CDAAC tarball as raw bytes: the classic header
// check, then the netCDF reader, see exactly what the fuzzer wrote (netCDF-4
// images are left out, see scratch.hpp), and the reader must give exactly one
// outcome, a profile's five lists all holding `levels` values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "scratch.hpp"
#include "sl_obs/gnssro/cdaac_profile.hpp"

namespace {

constexpr std::string_view kName = "2026/244/atmPrf_C2E1.2026.244.00.00.G05_0001.0001_nc";

using fuzz_scratch::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (fuzz_scratch::carries_hdf5_signature(bytes)) return 0;
  const sl_gnssro::CdaacOutcome outcome = sl_gnssro::read_cdaac_profile(kName, bytes);
  check(!std::holds_alternative<sl_gnssro::NotAProfile>(outcome));
  if (const auto* p = std::get_if<sl_gnssro::Profile>(&outcome)) {
    check(p->altitude_m.size() == p->levels && p->latitude_deg.size() == p->levels &&
          p->longitude_deg.size() == p->levels && p->refractivity_n.size() == p->levels &&
          p->dry_pressure_pa.size() == p->levels && !p->superrefraction_height_m);
    check(p->station.find_first_of(",\"\r\n") == std::string::npos);
  } else if (const auto* u = std::get_if<sl_gnssro::Unreadable>(&outcome)) {
    check(u->error.message.starts_with(std::string(kName) + ": "));
  }
  return 0;
}
