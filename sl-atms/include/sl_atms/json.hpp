#pragma once
// The JSON value of sl_atms records and the few helpers that build them.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace sl_atms {

/// Records keep their keys in declaration order.
using Json = nlohmann::ordered_json;

/// `sl_atms` in "tool" and the build's source revision in "source_rev":
/// the "metadata" object of every record.
struct ToolStamp {
  std::string tool = "sl_atms";
  std::string source_rev;

  Json to_json() const;
};

/// An object whose keys are the map's, in the map's (ascending) order,
/// built without a key lookup per entry.
Json object_of(std::map<std::string, Json> map);

/// A 32-bit float as a JSON number that prints in the float's own shortest
/// form (0.1f as 0.1, not 0.10000000149011612); null when not finite.
Json f32_json(float value);

/// A 64-bit float as a JSON number; null when not finite.
Json f64_json(double value);

/// The value rendered with a two-space indent, invalid UTF-8 replaced.
std::string pretty(const Json& value);

}  // namespace sl_atms
