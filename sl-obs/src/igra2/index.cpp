/*
 * Picks station files out of an HTML directory listing by searching for href attributes, without
 * parsing the markup. Each link value must pass the name check before it is joined to the
 * collection's directory as a URL, and the result is sorted by file name with repeats dropped.
 */
#include "sl_obs/igra2/index.hpp"

#include <algorithm>
#include <set>

#include "sl_obs/cli.hpp"

namespace sl_obs::igra2 {

namespace {

constexpr std::string_view kHref = "href=\"";
constexpr std::size_t kIdLength = 11;

// C0 controls, NUL and DEL as bytes; C1 controls as their UTF-8 form
// (0xC2 0x80 to 0xC2 0x9F). A name holding one would reach file names,
// records and messages.
bool holds_control(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass as below 0x20 without
    // this cast.
    unsigned char b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < name.size()) {
      unsigned char next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

bool is_station_file_name(std::string_view name) {
  if (!name.ends_with(".txt.zip") && !name.ends_with(".txt")) return false;
  if (name.find('/') != std::string_view::npos || holds_control(name)) return false;
  // "ABC00012345-data.txt" gives the 11 characters before the hyphen. Without a hyphen the whole
  // name is the id, and the dot of its ending fails the check.
  std::string_view id = name.substr(0, name.find('-'));
  return id.size() == kIdLength && cli::ascii_alnum(id);
}

std::vector<Listed> scan_index(std::string_view html, std::string_view collection_dir) {
  std::vector<Listed> listed;
  std::set<std::string, std::less<>> seen;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = html.find(kHref, pos);
    if (start == std::string_view::npos) break;
    start += kHref.size();
    std::size_t end = html.find('"', start);
    if (end == std::string_view::npos) break;
    pos = end + 1;
    std::string_view value = html.substr(start, end - start);
    if (value.empty() || !is_station_file_name(value) || seen.contains(value)) continue;
    seen.emplace(value);
    std::string url(collection_dir);
    url += '/';
    url += value;
    listed.push_back(
        Listed{std::string(value.substr(0, kIdLength)), std::string(value), std::move(url)});
  }
  std::ranges::stable_sort(listed, {}, &Listed::file);
  return listed;
}

}  // namespace sl_obs::igra2
