#include "sl_atms/json.hpp"

#include <charconv>
#include <cmath>

namespace sl_atms {

Json ToolStamp::to_json() const {
  Json stamp = Json::object();
  stamp["tool"] = tool;
  stamp["source_rev"] = source_rev;
  return stamp;
}

Json object_of(std::map<std::string, Json> map) {
  Json object = Json::object();
  auto& entries = object.get_ref<Json::object_t&>();
  entries.reserve(map.size());
  for (auto& [key, value] : map) entries.emplace_back(key, std::move(value));
  return object;
}

Json f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest digits of the float, read back as the nearest double: a
  // decimal of at most nine digits survives the double's round trip, so the
  // writer prints exactly those digits.
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double wide = static_cast<double>(value);
  std::from_chars(text, written.ptr, wide);
  return wide;
}

Json f64_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace sl_atms
