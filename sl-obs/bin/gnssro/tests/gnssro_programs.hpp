#pragma once
// The built sl_gnssro and its contained reader, for the tests that run them.

#include <filesystem>
#include <string>
#include <vector>

#include "sl_testing/support.hpp"

namespace gnssro_test {

inline const std::filesystem::path kProgram = sl_testing::program("sl-obs/bin/gnssro/sl_gnssro");
inline const std::filesystem::path kReader =
    sl_testing::program("sl-obs/bin/gnssro/sl_gnssro_reader");

/// Runs sl_gnssro with the arguments.
inline sl_testing::RunResult gnssro(std::vector<std::string> args) {
  args.insert(args.begin(), kProgram.string());
  return sl_testing::run(args);
}

}  // namespace gnssro_test
