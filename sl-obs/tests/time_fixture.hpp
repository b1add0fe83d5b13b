#pragma once
// Instants for the observation tests: a UTC calendar time, and an instant's
// text to the millisecond.

#include <chrono>
#include <string>

#include "sl_nexrad/time.hpp"
#include "sl_obs/seam.hpp"

namespace obs_test {

/// The instant of a valid UTC calendar time.
inline sl_nexrad::s3::Instant at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi = 0,
                                 unsigned s = 0) {
  return *sl_nexrad::s3::civil_utc(y, mo, d, h, mi, s);
}

/// The seam time of `t` with its milliseconds ("2026-09-01T12:30:15.500").
inline std::string millis_text(sl_nexrad::s3::Instant t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) % 1000;
  return sl_obs::seam::seam_time(t) + "." + std::to_string(1000 + ms.count()).substr(1);
}

}  // namespace obs_test
