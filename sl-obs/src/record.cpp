/*
 * Turns records, numbers and optional times into JSON values and text.
 */
#include "sl_obs/record.hpp"

#include <cmath>

#include "sl_obs/seam.hpp"

namespace sl_obs::record {

std::string record_text(const Json& record) {
  // With the replace handler invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return record.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json time_or_null(const std::optional<sl_nexrad::s3::Instant>& t) {
  return t ? Json(seam::seam_time(*t)) : Json(nullptr);
}

}  // namespace sl_obs::record
