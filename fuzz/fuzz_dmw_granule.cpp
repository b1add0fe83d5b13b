// The DMW granule reader over raw bytes, the image of a granule file.
// Classic images (no HDF5 signature) are read here: the classic header
// check, then the netCDF reader, see exactly what the fuzzer wrote, and the
// counts of whatever reads must keep their invariants. netCDF-4 images go
// the contained road of the table command: the bytes go to a scratch file
// under a granule's name and a child of this binary (its own granule
// worker, as sl_amv is) reads, hashes, opens and screens them. libhdf5 may
// crash or hang the child on damaged images; what is fuzzed is the parent:
// every step it hands on keeps the reader's invariants, or the reading ends
// in one message naming the file, and no child or descriptor stays behind.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "amv/granule_worker.hpp"
#include "contained.hpp"
#include "scratch.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_sat/dmw.hpp"
#include "sl_store/files.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_contained::serve_if_child(*argc, *argv, sl_amv::granule_job);
  return 0;
}

namespace {

using fuzz_scratch::check;
using sl_sat::dmw::DmwCounts;
using sl_sat::dmw::DmwVector;

void check_vector(const DmwVector& v) {
  check(std::fabs(v.lat) <= 90 && std::isfinite(v.lon) && v.pressure > 0);
  check(v.wind_speed >= 0 && std::isfinite(v.wind_direction));
}

void check_counts(const DmwCounts& c, std::uint64_t vectors) {
  std::uint64_t by_value = 0;
  for (const auto& [flag, count] : c.dqf_by_value) by_value += count;
  check(c.vectors_in_file == c.dqf_fill + by_value);
  const auto zero = c.dqf_by_value.find(0);
  check(c.dqf_good == (zero == c.dqf_by_value.end() ? 0 : zero->second));
  check(c.dqf_good ==
        c.fill_position + c.fill_pressure + c.fill_wind + c.fill_time + c.vectors_good);
  check(c.vectors_good == vectors);
  if (c.empty) check(vectors == 0 && c.vectors_in_file == 0);
}

void read_here(std::string_view image) {
  auto file = dataloft::File::from_bytes(image);
  if (!file) return;
  auto content = sl_sat::dmw::read_dmw_content(*file, "fuzz");
  if (!content) return;
  for (const DmwVector& v : content->vectors) check_vector(v);
  check_counts(content->counts, content->vectors.size());
}

// A failure is one line about the file.
void check_failure(const std::string& message, const std::string& file) {
  check(message.starts_with(file + ": ") && message.find('\n') == std::string::npos);
}

void read_contained(std::string_view image) {
  const std::filesystem::path file =
      fuzz_scratch::scratch_dir("dmw_granule") /
      "OR_ABI-L2-DMWF-M6C14_G16_s20240020000000_e20240020009000_c20240020015000.nc";
  if (!sl_store::files::write_file(file, image)) std::abort();
  static const int descriptors = fuzz_contained::open_descriptors();
  // A hang ends well within libFuzzer's own time-out of 10 s.
  sl_store::child::Settings settings = sl_amv::granule_worker("/proc/self/exe");
  settings.time_limit = std::chrono::seconds(3);
  {
    const std::filesystem::path paths[] = {file};
    sl_amv::GranuleWorker worker(settings, paths);
    std::uint64_t vectors = 0;
    while (!worker.done()) {
      const sl_amv::ReadStep step = worker.next();
      if (const auto* opening = std::get_if<sl_nexrad::s3::Result<sl_amv::GranuleOpening>>(&step)) {
        if (!*opening) {
          check_failure(opening->error().message, file.string());
          continue;
        }
        check((*opening)->size == image.size());
        check((*opening)->sha256 == sl_nexrad::s3::hex_sha256(image));
      } else if (const auto* kept = std::get_if<std::vector<DmwVector>>(&step)) {
        for (const DmwVector& v : *kept) check_vector(v);
        vectors += kept->size();
      } else {
        const auto& counts = std::get<sl_nexrad::s3::Result<DmwCounts>>(step);
        if (counts) check_counts(*counts, vectors);
        if (!counts) check_failure(counts.error().message, file.string());
      }
    }
    if (auto ended = worker.finish(); !ended) check_failure(ended.error().message, file.string());
  }
  // Every child was waited for and no pipe end stayed open.
  check(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
  check(fuzz_contained::open_descriptors() == descriptors);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  if (fuzz_scratch::carries_hdf5_signature(image)) {
    read_contained(image);
  } else {
    read_here(image);
  }
  return 0;
}
