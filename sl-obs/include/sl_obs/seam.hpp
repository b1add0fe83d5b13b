#pragma once
// The text form of every time written into a JSON record.

#include <string>

#include "sl_nexrad/time.hpp"

namespace sl_obs::seam {

/// "%Y-%m-%dT%H:%M:%S" of the instant in UTC, the fraction dropped, no zone.
std::string seam_time(sl_nexrad::s3::Instant t);

}  // namespace sl_obs::seam
