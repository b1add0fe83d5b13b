// The NDBC station-table reader over arbitrary UTF-8 text. Every platform it
// keeps has a position on the globe and an upper-cased identifier.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sl_nexrad/text.hpp"
#include "sl_obs/ndbc/station_table.hpp"

namespace ndbc = sl_obs::ndbc;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ndbc::is_fixed_type(text);
  if (!sl_nexrad::text::is_utf8(text)) return 0;  // the table command reads UTF-8 only
  auto table = ndbc::parse_station_table(text);
  if (!table) return 0;
  check(!table->empty());
  for (const auto& [id, platform] : *table) {
    check(id == platform.id);
    for (char c : id) check(c < 'a' || c > 'z');
    check(platform.lat >= -90 && platform.lat <= 90);
    check(platform.lon >= -180 && platform.lon <= 180);
  }
  return 0;
}
