#pragma once
// What the sl_atms tests share: the built program and its contained
// reader, and the tool stamp the in-process commands write into records.

#include <filesystem>
#include <string>

#include "sl_atms/json.hpp"
#include "sl_testing/support.hpp"

namespace atms_test {

inline const std::filesystem::path kProgram = sl_testing::program("sl-atms/sl_atms");
inline const std::filesystem::path kReader = sl_testing::program("sl-atms/sl_atms_reader");

inline const sl_atms::ToolStamp kStamp{"sl_atms", std::string(40, 'a')};

}  // namespace atms_test
