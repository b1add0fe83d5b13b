// The three time readers over arbitrary text. A time that reads must read
// back from the text form written into records.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sl_nexrad/time.hpp"

namespace s3 = sl_nexrad::s3;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = s3::parse_time(text)) {
    auto again = s3::parse_time(s3::format_utc(*t, "Z"));
    check(again.has_value() && *again == *t);
  }
  if (auto t = s3::parse_http_date(text)) (void)s3::format_utc(*t);
  if (auto t = s3::parse_s3_timestamp(text)) {
    auto again = s3::parse_s3_timestamp(s3::format_utc(*t, "Z"));
    check(again.has_value() && *again == std::chrono::floor<std::chrono::seconds>(*t));
  }
  return 0;
}
