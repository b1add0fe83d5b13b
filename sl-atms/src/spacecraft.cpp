// The spacecraft a granule's file name names: sl_atms itself takes it for
// each decoded pair, without reading the file (granule.cpp, which reads
// it, runs only in the contained reader).

#include <string>
#include <string_view>

#include "sl_atms/granule.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_store/path_name.hpp"

namespace sl_atms {

std::string spacecraft_of(std::string_view path) {
  std::string name(sl_store::path_name::last_component(path).value_or(""));
  if (!sl_nexrad::text::is_utf8(name)) name.clear();
  const std::size_t first = name.find('_');
  if (first == std::string::npos) return "unknown";
  const std::size_t second = name.find('_', first + 1);
  return name.substr(first + 1,
                     second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace sl_atms
