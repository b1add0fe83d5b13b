#pragma once
// Helpers of the fuzz targets that write files: the failure check and a
// directory of this process for the files written per input.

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
