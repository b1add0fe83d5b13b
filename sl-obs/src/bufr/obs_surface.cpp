/*
 * Turns one surface subset, from land or ship, into rows for pressure, temperature, dewpoint and
 * wind. All rows share the station's time and position and differ in elevation and measurement
 * label. Pressure comes first because it can do without the station elevation, which the other
 * rows require. Values are screened before they are pushed, and refused pressures and temperatures
 * are counted.
 */
#include <cmath>

#include "screen.hpp"
#include "sl_obs/bufr/obs.hpp"

namespace sl_obs::bufr_obs {

namespace {

/// The first numeric value of `d`, else of `fallback`.
std::optional<double> either(Items items, std::uint32_t d, std::uint32_t fallback) {
  auto v = first_number(items, d);
  return v ? v : first_number(items, fallback);
}

/// The height of the wind sensor: the latest 007032 before the first wind
/// speed (011002) when numeric, else 007033.
std::optional<double> sensor_height(Items items) {
  // A later 7032 without a number clears the remembered height, so an older one is not applied to
  // the wind by mistake.
  std::optional<double> remembered;
  for (const Item& item : items) {
    if (item.descriptor == 7032) remembered = bufr::numeric(item.value);
    if (item.descriptor != 11002) continue;
    if (remembered) return remembered;
    break;
  }
  return number_of(items, 7033);
}

}  // namespace

void surface_rows(Items items, bool ship, const RowProvenance& provenance, Counters& counters,
                  std::vector<TableRow>& rows) {
  auto station = screen::station_of(items, counters);
  if (!station) return;
  Emit emit{provenance, counters, rows};
  auto push = [&](std::string_view variable, double elevation, double value, double error,
                  std::string_view measurement) {
    emit.push(station->id, std::nullopt, station->time, variable, station->at.latitude_deg,
              station->at.longitude_deg, elevation, value, error, measurement);
  };
  std::optional<double> elevation = screen::valid_height(number_of(items, 7030));
  // A ship without a stated height is taken to be at sea level, while a land station stays without
  // one.
  if (!elevation && ship) elevation = 0.0;
  std::optional<double> barometer = screen::valid_height(number_of(items, 7031));

  // The reduced pressure is used only when no station pressure is present. One that is present but
  // refused, or lacks a height, does not fall back to it.
  if (auto p = first_number(items, 10004)) {
    // The barometer's own height is preferred, since the pressure was measured there.
    std::optional<double> height = barometer ? barometer : elevation;
    if (!height)
      counters.subsets_without_position += 1;
    else if (screen::pressure(*p))
      push("surface_pressure_pa", *height, *p, 100, "station_pressure");
    else
      counters.values_out_of_range += 1;
  } else if (auto q = first_number(items, 10051)) {
    counters.pressures_reduced_only += 1;
    // Pressure reduced to sea level belongs to elevation 0, so it needs no station height.
    if (screen::pressure(*q))
      push("surface_pressure_pa", 0, *q, 100, "sea_level_pressure");
    else
      counters.values_out_of_range += 1;
  }
  if (!elevation) return;

  auto t = either(items, 12101, 12104);
  auto td = either(items, 12103, 12106);
  if (t) {
    if (screen::temperature(*t))
      push("temperature_k", *elevation, *t, 1.5,
           ship ? "platform_temperature" : "screen_temperature_2m");
    else
      counters.values_out_of_range += 1;
  }
  if (td && screen::dewpoint_checked(*td, t, counters))
    push("dewpoint_k", *elevation, *td, 1.5, ship ? "platform_dewpoint" : "screen_dewpoint_2m");

  // Direction and speed fall back separately, so they may come from different descriptors; wind
  // rows need both.
  auto d = either(items, 11001, 11011);
  auto s = either(items, 11002, 11012);
  if (!d || !s) return;
  // Only a known height outside 8 to 12 m, ends included, drops the wind. An unknown height is
  // accepted as the nominal 10 m.
  if (auto h = sensor_height(items); h && !(*h >= 8 && *h <= 12)) {
    counters.winds_at_other_sensor_heights += 1;
    return;
  }
  auto wind = screen::wind(*d, *s, counters);
  if (!wind) return;
  push("wind_u_m_s", *elevation, wind->u, 2.5, "anemometer_wind_10m");
  push("wind_v_m_s", *elevation, wind->v, 2.5, "anemometer_wind_10m");
}

}  // namespace sl_obs::bufr_obs
