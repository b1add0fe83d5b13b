/*
 * Lists the keys of a JSON object in insertion order, which ordered_json preserves.
 */
#include "sl_testing/json.hpp"

namespace sl_testing {

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace sl_testing
