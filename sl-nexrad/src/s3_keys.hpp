#pragma once
// Key tests shared by the page reader and the download cache.

#include <string_view>

namespace sl_nexrad::s3 {

/// Whether the key holds a control character: a byte below 0x20 (NUL
/// included), DEL, or a C1 control (U+0080 to U+009F).
inline bool has_control_character(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b != 0xC2 || i + 1 >= key.size()) continue;
    const auto next = static_cast<unsigned char>(key[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return true;
  }
  return false;
}

}  // namespace sl_nexrad::s3
