#pragma once
// JSON records as the programs print and write them.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "sl_nexrad/time.hpp"

namespace sl_obs::record {

using Json = nlohmann::ordered_json;

/// The record pretty-printed with a two-space indent, keys in insertion
/// order, non-finite numbers as null, invalid UTF-8 replaced; ends in "\n".
std::string record_text(const Json& record);

/// A number, or null when it is not finite.
Json number_or_null(double value);

/// The value, or null when there is none.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
/// The same, moving the value out.
template <class T>
Json or_null(std::optional<T>&& value) {
  return value ? Json(std::move(*value)) : Json(nullptr);
}

/// The instant as its seam_time text, or null when there is none.
Json time_or_null(const std::optional<sl_nexrad::s3::Instant>& t);

/// A JSON object holding the map's entries in the map's (byte-wise) key
/// order. The keys are appended without a lookup: an ordered_json object
/// finds a key by a linear search, so building a large count map key by
/// key with operator[] would take quadratic time.
template <typename Value, typename Compare>
Json object_of(const std::map<std::string, Value, Compare>& map) {
  Json object = Json::object();
  auto& entries = object.get_ref<Json::object_t&>();
  entries.reserve(map.size());
  for (const auto& [key, value] : map) entries.emplace_back(key, Json(value));
  return object;
}

}  // namespace sl_obs::record
