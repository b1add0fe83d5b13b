#pragma once
// The BUFR sample files cut into their messages, for tests and benchmarks.
// Header-only, so that only the targets that include it need sl_obs.

#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/bufr/message.hpp"

namespace sl_testing::bufr {

/// Every message of the buffer as its own bytes, found the way decode_all
/// walks a buffer; stops at the first message whose sections 0 to 4 fail.
inline std::vector<std::string> messages_of(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t at = bytes.find("BUFR"); at != std::string_view::npos;
       at = bytes.find("BUFR", pos)) {
    auto m = sl_obs::bufr::read_header(bytes.substr(at), "sample");
    if (!m) break;
    out.emplace_back(bytes.substr(at, m->length));
    pos = at + m->length;
  }
  return out;
}

/// The messages repeated in order until together they hold at least `bytes`.
inline std::vector<std::string> repeated_to(const std::vector<std::string>& messages,
                                            std::size_t bytes) {
  std::vector<std::string> out;
  std::size_t held = 0;
  while (held < bytes && !messages.empty())
    for (const std::string& m : messages) {
      out.push_back(m);
      held += m.size();
    }
  return out;
}

}  // namespace sl_testing::bufr
