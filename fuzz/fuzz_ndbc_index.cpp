// The NDBC realtime2 index scan over arbitrary text. Every name it returns
// is a platform file name, once, in byte order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sl_obs/ndbc/index.hpp"

namespace ndbc = sl_obs::ndbc;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  (void)ndbc::is_platform_file_name(html);
  auto names = ndbc::realtime2_names(html);
  if (!names) return 0;
  check(!names->empty());
  for (std::size_t i = 0; i < names->size(); ++i) {
    check(ndbc::is_platform_file_name((*names)[i]));
    if (i > 0) check((*names)[i - 1] < (*names)[i]);
  }
  return 0;
}
