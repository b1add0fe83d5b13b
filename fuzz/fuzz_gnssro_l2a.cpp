// The L2a profile reader over a file holding the fuzzer's raw bytes, through
// the contained path the table command takes: a child of this binary (its
// own worker, as sl_gnssro is) reads the file once, hashes it and decodes
// those bytes, classic images and netCDF-4 ones alike. libhdf5 may crash or
// stop the child on damaged bytes; what is fuzzed is the parent: it must
// give a checked profile, whose lists all hold `levels` values, or one
// message naming the file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "contained.hpp"
#include "gnssro_worker.hpp"
#include "scratch.hpp"
#include "sl_nexrad/digest.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_contained::serve_if_child(*argc, *argv, sl_gnssro::worker_job);
  return 0;
}

namespace {

using fuzz_scratch::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const fs::path path = fuzz_scratch::scratch_dir("l2a") / "l2a.nc";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto read = fuzz_gnssro::worker().read_file(path.string());
  if (read) {
    const sl_gnssro::Profile& profile = read->profile;
    check(read->bytes == size && read->sha256 == sl_nexrad::s3::hex_sha256(bytes));
    check(profile.altitude_m.size() == profile.levels);
    check(profile.latitude_deg.size() == profile.levels);
    check(profile.longitude_deg.size() == profile.levels);
    check(profile.refractivity_n.size() == profile.levels);
    check(profile.dry_pressure_pa.size() == profile.levels);
    check(!profile.superrefraction_height_m || *profile.superrefraction_height_m > 0);
    check(profile.station.find(',') == std::string::npos);
  } else {
    const std::string& message = read.error().message;
    check(message.starts_with(path.string() + ": ") || message.starts_with("cannot read "));
    check(message.find('\n') == std::string::npos);
  }
  return 0;
}
