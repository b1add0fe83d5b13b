#include "words.hpp"

#include "sl_nexrad/text.hpp"

namespace sl_obs::ndbc {

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space character at `i`, or 0 when the character
// there is not white space. Bytes that do not start a UTF-8 sequence are
// taken as one non-space character.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return 0;
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return sl_nexrad::text::is_white_space(cp) ? len : 0;
}

}  // namespace

void split_words(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < line.size()) {
    // ASCII bytes, nearly all of a file, are told apart without decoding.
    const auto c = static_cast<unsigned char>(line[i]);
    const std::size_t space = c < 0x80 ? (ascii_space(c) ? 1 : 0) : space_at(line, i);
    if (space == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
    start = std::string_view::npos;
    i += space;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
}

}  // namespace sl_obs::ndbc
