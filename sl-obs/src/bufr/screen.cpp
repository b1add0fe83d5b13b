/*
 * Decides what a decoded subset may contribute: who reported, when and where, and which of its
 * values are plausible. The functions that take the counters add one for the reason they refuse
 * something. The height, pressure and temperature checks only answer, so counting their refusals
 * is left to the caller.
 */
#include "screen.hpp"

#include <cmath>

namespace sl_obs::bufr_obs::screen {

std::optional<Station> station_of(Items items, Counters& counters) {
  auto id = identifier(items);
  if (!id) {
    counters.subsets_without_identifier += 1;
    return std::nullopt;
  }
  auto time = report_time(items);
  if (!time) {
    counters.subsets_without_time += 1;
    return std::nullopt;
  }
  auto at = position(items);
  if (!at) {
    counters.subsets_without_position += 1;
    return std::nullopt;
  }
  return Station{std::move(*id), *time, *at};
}

std::optional<double> valid_height(std::optional<double> h) {
  if (h && std::isfinite(*h) && *h > -500 && *h < 9000) return h;
  return std::nullopt;
}

bool pressure(double p) { return std::isfinite(p) && p >= 45000 && p <= 108000; }

bool temperature(double t) { return std::isfinite(t) && t >= 170 && t <= 340; }

bool dewpoint_checked(double td, std::optional<double> t, Counters& counters) {
  if (!(std::isfinite(td) && td >= 170 && td <= 320)) {
    counters.values_out_of_range += 1;
    return false;
  }
  if (t && td > *t + 0.05) {
    counters.values_dewpoint_above_temperature += 1;
    return false;
  }
  return true;
}

std::optional<Wind> wind(double d, double s, Counters& counters) {
  // The direction test is written as a negated range so that a NaN direction fails it too.
  if (!std::isfinite(s) || s < 0 || s > 150 || !(d >= 0 && d <= 360)) {
    counters.values_out_of_range += 1;
    return std::nullopt;
  }
  // North is 360 here, so it passes; a calm of direction 0 and speed 0 passes as well and gives
  // zero components.
  if (d == 0 && s > 0) {
    counters.values_wind_variable_direction += 1;
    return std::nullopt;
  }
  // The direction is where the wind comes from, hence the minus signs: d = 270 and s = 10 give u =
  // 10 and v near 0.
  double r = d * 0.017453292519943295;
  return Wind{-s * std::sin(r), -s * std::cos(r)};
}

}  // namespace sl_obs::bufr_obs::screen
