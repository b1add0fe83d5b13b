#pragma once
// Test support for the JSON records the programs write.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sl_testing {

/// The keys of a JSON object in their order; none for any other value.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object);

}  // namespace sl_testing
