#include "sl_nexrad/web_roots.hpp"

// Linked in by the build from the CA bundle (see CMakeLists.txt).
extern "C" const unsigned char sl_web_roots[];
extern "C" const unsigned char sl_web_roots_end[];

namespace sl_nexrad::s3 {

std::string_view web_roots_pem() {
  return std::string_view(reinterpret_cast<const char*>(sl_web_roots),
                          static_cast<std::size_t>(sl_web_roots_end - sl_web_roots));
}

}  // namespace sl_nexrad::s3
