/*
 * Collects platform file names from an index page by scanning for quoted href values, without
 * parsing the HTML.
 */
#include "sl_obs/ndbc/index.hpp"

#include <set>

#include "sl_obs/cli.hpp"

namespace sl_obs::ndbc {

bool is_platform_file_name(std::string_view value) {
  constexpr std::string_view kSuffix = ".txt";
  // The + 1 demands a character before the suffix, so ".txt" alone is refused.
  if (value.size() < kSuffix.size() + 1 || !value.ends_with(kSuffix)) return false;
  return cli::ascii_alnum(value.substr(0, value.size() - kSuffix.size()));
}

sl_nexrad::s3::Result<std::vector<std::string>> realtime2_names(std::string_view index) {
  constexpr std::string_view kOpen = "href=\"";
  // The set drops repeated links and gives the result in sorted order.
  std::set<std::string, std::less<>> names;
  std::size_t from = 0;
  while (true) {
    std::size_t open = index.find(kOpen, from);
    if (open == std::string_view::npos) break;
    std::size_t begin = open + kOpen.size();
    std::size_t close = index.find('"', begin);
    // An unclosed quote ends the scan, but names already found are kept.
    if (close == std::string_view::npos) break;
    std::string_view value = index.substr(begin, close - begin);
    if (is_platform_file_name(value)) names.emplace(value);
    from = close;
  }
  if (names.empty()) {
    return sl_nexrad::s3::fail("the realtime2 index names no platform file; the layout changed");
  }
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace sl_obs::ndbc
