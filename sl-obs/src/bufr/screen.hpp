#pragma once
// What the surface and sounding conversions share: the identity of a
// subset's station and the plausibility screens.

#include <optional>
#include <string>

#include "sl_obs/bufr/obs.hpp"

namespace sl_obs::bufr_obs::screen {

/// One subset's identity: station identifier, report time and position.
struct Station {
  std::string id;
  Instant time;
  Position at;
};
/// The subset's station, or none with the first missing part counted.
std::optional<Station> station_of(Items items, Counters& counters);

/// A station or barometer height when finite and strictly within -500 to 9,000 m.
std::optional<double> valid_height(std::optional<double> h);
/// A pressure that is finite and within 45,000 to 108,000 Pa.
bool pressure(double p);
/// A temperature that is finite and within 170 to 340 K.
bool temperature(double t);
/// Whether a dew point is to be emitted: finite within 170 to 320 K (else
/// counted out of range) and not more than 0.05 K above the temperature
/// when there is one (else counted as above the temperature).
bool dewpoint_checked(double td, std::optional<double> t, Counters& counters);

/// A wind as components in m/s.
struct Wind {
  double u = 0;
  double v = 0;
};
/// The components of direction `d` (degrees) and speed `s` (m/s), or none
/// with the reason counted: out of range, or a variable direction (d = 0
/// with a speed above 0).
std::optional<Wind> wind(double d, double s, Counters& counters);

}  // namespace sl_obs::bufr_obs::screen
