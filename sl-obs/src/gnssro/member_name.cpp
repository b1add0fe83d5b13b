// Which tarball members are profile candidates: told by the name alone, so
// a program decides it without the netCDF reader.

#include "sl_obs/gnssro/cdaac_profile.hpp"

namespace sl_gnssro {

bool is_profile_member(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return base.starts_with("atmPrf_");
}

}  // namespace sl_gnssro
