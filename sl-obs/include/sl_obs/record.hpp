#pragma once
// JSON records as the programs print and write them.

#include <nlohmann/json.hpp>
#include <string>

namespace sl_obs::record {

using Json = nlohmann::ordered_json;

/// The record pretty-printed with a two-space indent, keys in insertion
/// order, non-finite numbers as null, invalid UTF-8 replaced; ends in "\n".
std::string record_text(const Json& record);

/// A number, or null when it is not finite.
Json number_or_null(double value);

}  // namespace sl_obs::record
