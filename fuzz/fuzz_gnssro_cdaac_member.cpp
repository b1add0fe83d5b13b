// One atmPrf member of a CDAAC tarball as raw bytes, as the table route
// reads it: netCDF-4 or classic, it goes to a child of this binary (the
// reading linked in, as in sl_gnssro_reader), where a classic one passes the
// classic header check before the netCDF reader. The reader must give exactly one
// outcome, a profile's five lists all holding `levels` values; a member
// whose child libhdf5 crashes or stops is unreadable, its line naming the
// member as the route does.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "contained.hpp"
#include "gnssro_worker.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_contained::serve_if_child(*argc, *argv, sl_gnssro::worker_job);
  return 0;
}

namespace {

constexpr std::string_view kName = "2026/244/atmPrf_C2E1.2026.244.00.00.G05_0001.0001_nc";
constexpr std::string_view kLabel = "day.tar: member 2026/244/atmPrf_C2E1";

using fuzz_scratch::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto read = fuzz_gnssro::worker().read_member(kLabel, kName, bytes);
  if (!read) {
    check(read.error().message.starts_with(std::string(kLabel) + ": "));
    return 0;
  }
  const sl_gnssro::CdaacOutcome& outcome = *read;
  check(!std::holds_alternative<sl_gnssro::NotAProfile>(outcome));
  if (const auto* p = std::get_if<sl_gnssro::Profile>(&outcome)) {
    check(p->altitude_m.size() == p->levels && p->latitude_deg.size() == p->levels &&
          p->longitude_deg.size() == p->levels && p->refractivity_n.size() == p->levels &&
          p->dry_pressure_pa.size() == p->levels && !p->superrefraction_height_m);
    check(p->station.find_first_of(",\"\r\n") == std::string::npos);
  } else if (const auto* u = std::get_if<sl_gnssro::Unreadable>(&outcome)) {
    // The reader's own refusal names the member's file; a child that the
    // member ended names it as the route does.
    check(u->error.message.starts_with(std::string(kName) + ": ") ||
          u->error.message.starts_with(std::string(kLabel) + ": "));
  }
  return 0;
}
