// Strict number reading and the UTF-8 helpers over arbitrary bytes. A number
// that reads back must survive the shortest form; every repaired text must be
// UTF-8.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sl_nexrad/text.hpp"

namespace text = sl_nexrad::text;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void numbers(std::string_view word) {
  (void)text::parse_u64(word);
  (void)text::parse_unsigned(word, 999999);
  (void)text::parse_i64(word);
  (void)text::parse_signed(word, -90, 90);
  auto value = text::parse_f64(word);
  if (!value) return;
  (void)text::fixed(*value, 5);
  if (!std::isfinite(*value)) return;
  auto again = text::parse_f64(text::shortest(*value));
  check(again.has_value() && *again == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  numbers(bytes);
  check(text::is_utf8(text::lossy_utf8(bytes)));
  if (text::is_utf8(bytes)) {
    check(text::is_utf8(text::trim(bytes)));
    check(text::is_utf8(text::quoted(bytes)));
  } else {
    (void)text::utf8_error(bytes)->message();
  }
  return 0;
}
