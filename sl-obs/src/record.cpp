#include "sl_obs/record.hpp"

#include <cmath>

namespace sl_obs::record {

std::string record_text(const Json& record) {
  return record.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace sl_obs::record
