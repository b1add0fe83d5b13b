// The IGRA2 station-list reader over arbitrary text. Every elevation it
// keeps is usable and belongs to an identifier of 11 letters or digits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sl_nexrad/text.hpp"
#include "sl_obs/igra2/station_list.hpp"

namespace igra2 = sl_obs::igra2;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both callers hand over UTF-8, invalid sequences replaced.
  std::string text = sl_nexrad::text::lossy_utf8({reinterpret_cast<const char*>(data), size});
  auto list = igra2::parse_station_list(text);
  for (const auto& [id, elevation] : list.elevations) {
    check(id.size() == 11);
    for (char c : id) check(alnum(c));
    check(elevation > -998 && elevation < 9000);
  }
  return 0;
}
