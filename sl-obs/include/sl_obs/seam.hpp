#pragma once
// The text form of every time written into a JSON record.

#include <string>

#include "sl_nexrad/time.hpp"

namespace sl_obs::seam {

/// "%Y-%m-%dT%H:%M:%S" of the instant in UTC, the fraction dropped, no zone.
std::string seam_time(sl_nexrad::s3::Instant t);

/// "%Y%m%d%H%M%S%f" of the instant in UTC, %f being the nanoseconds of the
/// second in 9 digits: 23 digits, as in a client identifier.
std::string compact_time_ns(sl_nexrad::s3::Instant t);

/// "%Y%m%dT%H%M%S%f" of the instant in UTC (nanoseconds in 9 digits), as an
/// archive stamps a file name.
std::string stamp_time_ns(sl_nexrad::s3::Instant t);

}  // namespace sl_obs::seam
