#pragma once
// The built sl_amv and its contained reader, for the tests that run them.

#include <filesystem>

#include "sl_testing/support.hpp"

namespace amv_test {

inline const std::filesystem::path kProgram = sl_testing::program("sl-obs/bin/amv/sl_amv");
inline const std::filesystem::path kReader = sl_testing::program("sl-obs/bin/amv/sl_amv_reader");

}  // namespace amv_test
