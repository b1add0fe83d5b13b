// The IGRA2 station-file zip walker over arbitrary bytes, with the caps the
// table command uses. Whatever it returns stays within those caps.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sl_nexrad/text.hpp"
#include "sl_obs/igra2/zip.hpp"

namespace igra2 = sl_obs::igra2;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const igra2::ZipLimits limits;
  if (auto members = igra2::zip_members(bytes, "fuzz.zip", limits)) {
    check(!members->empty());
    for (const auto& member : *members) {
      check(member.data.size() <= limits.member_ceiling);
      check(sl_nexrad::text::is_utf8(member.name));
    }
  }
  if (auto text = igra2::station_file_text(bytes, "fuzz.zip", limits)) {
    check(text->size() <= limits.text_cap);
    check(sl_nexrad::text::is_utf8(*text));
  }
  return 0;
}
