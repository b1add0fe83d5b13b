#pragma once
// Helpers of the fuzz targets: the failure check, the HDF5 signature test of
// the netCDF targets, and a directory of this process for the files written
// per input.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace fuzz_scratch {

/// Ends the run (libFuzzer keeps the input) when an invariant fails.
inline void check(bool ok) {
  if (!ok) std::abort();
}

/// Whether the bytes carry the HDF5 signature anywhere. libhdf5 1.10.8 itself
/// faults on damaged HDF5 data within seconds of fuzzing (wild reads, leaks
/// on its error paths; see known-faults/), so the netCDF targets fuzz the
/// classic images, whose header our own check walks, and leave netCDF-4
/// images to their tests.
inline bool carries_hdf5_signature(std::string_view bytes) {
  return bytes.find(std::string_view("\x89HDF\r\n\x1a\n", 8)) != std::string_view::npos;
}

/// A directory of this process ("sl-fuzz-{name}-{pid}"), under /dev/shm when
/// there is one so the files written per input stay in memory; removed at
/// exit.
inline const std::filesystem::path& scratch_dir(std::string_view name) {
  struct Scratch {
    std::filesystem::path dir;
    explicit Scratch(std::string_view name) {
      std::error_code ignored;
      const std::filesystem::path root = std::filesystem::is_directory("/dev/shm", ignored)
                                             ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
      dir = root / ("sl-fuzz-" + std::string(name) + "-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
    }
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  };
  static const Scratch scratch(name);
  return scratch.dir;
}

}  // namespace fuzz_scratch
