#pragma once
// Lines and white-space separated words of the NDBC text files.

#include <string_view>
#include <vector>

namespace sl_obs::ndbc {

/// Calls `each(line)` for every line of `text`: split at line feeds, a
/// carriage return before the feed removed, a last line without a feed kept.
template <class Each>
void for_each_line(std::string_view text, Each&& each) {
  while (!text.empty()) {
    std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    each(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
}

/// Replaces `out` with the pieces of `line` between runs of Unicode white
/// space; no piece is empty.
void split_words(std::string_view line, std::vector<std::string_view>& out);

}  // namespace sl_obs::ndbc
