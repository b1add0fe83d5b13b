#pragma once
// The text form of every time written into a JSON record.

#include <chrono>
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

/// A duration in seconds as records state one: the whole seconds plus the
/// nanoseconds of the rest over 1e9.
double seconds_of(std::chrono::nanoseconds elapsed);

/// seconds_of the monotonic time passed since `start`.
double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace sl_obs::seam
