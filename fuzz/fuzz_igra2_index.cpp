// The IGRA2 directory-index scan over arbitrary text. Every listed file is a
// station file name, once, in byte order, below the collection directory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sl_obs/igra2/index.hpp"

namespace igra2 = sl_obs::igra2;

namespace {

constexpr std::string_view kCollection = "https://archive.example/access/data-y2d";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  (void)igra2::is_station_file_name(html);
  auto listed = igra2::scan_index(html, kCollection);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& entry = listed[i];
    check(igra2::is_station_file_name(entry.file));
    check(entry.station_id == entry.file.substr(0, 11));
    check(entry.url == std::string(kCollection) + "/" + entry.file);
    if (i > 0) check(listed[i - 1].file < entry.file);
  }
  return 0;
}
