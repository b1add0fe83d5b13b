/*
 * Turns one sounding subset into rows, level by level. The flat items are first grouped into
 * levels by the leading index of their path, and groups lacking a vertical coordinate or a stamp
 * are dropped. Each remaining level then gets its own time, position and height from offsets
 * against the station, and yields temperature, dewpoint and wind rows, plus a surface pressure row
 * where it is flagged as the surface. Without a usable station the subset yields nothing.
 */
#include <chrono>
#include <cmath>
#include <map>

#include "screen.hpp"
#include "sl_obs/bufr/obs.hpp"

namespace sl_obs::bufr_obs {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Items outside this list never reach a Level, so an element newly read in Sounding::level must be
// added here as well.
bool is_level_element(std::uint32_t d) {
  switch (d) {
    case 4086:
    case 5015:
    case 6015:
    case 7004:
    case 7009:
    case 8042:
    case 10009:
    case 11001:
    case 11002:
    case 12101:
    case 12103:
      return true;
    default:
      return false;
  }
}

bool carries(const Level& level, std::uint32_t d) {
  for (const Item* item : level.items)
    if (item->descriptor == d) return true;
  return false;
}

/// The numeric value of the level's first item carrying `d` (none when
/// that item is not numeric).
std::optional<double> number_in(const Level& level, std::uint32_t d) {
  for (const Item* item : level.items)
    if (item->descriptor == d) return bufr::numeric(item->value);
  return std::nullopt;
}

/// The height of pressure `p` in the standard atmosphere, m.
double standard_height(double p) {
  // Below 11 km the power law applies, giving 0 m at 101325 Pa; from 22632.06 Pa upward in height
  // the isothermal logarithm takes over, giving about 16180 m at 10000 Pa. The pressure must be
  // positive, which the caller checks first.
  if (p >= 22632.06) return 44330.76923076923 * (1 - std::pow(p / 101325, 0.1902632044090834));
  return 11000 - 6341.62 * std::log(p / 22632.06);
}

/// The flag word of the level's first 008042 item: a Code, or a Number
/// that is a whole number of at least 0.
std::optional<std::uint64_t> significance(const Level& level) {
  for (const Item* item : level.items) {
    if (item->descriptor != 8042) continue;
    if (const auto* c = std::get_if<bufr::Code>(&item->value)) return c->value;
    const auto* n = std::get_if<bufr::Number>(&item->value);
    // The bounds keep the cast to 64 bits defined and also refuse NaN.
    if (n && n->value >= 0 && n->value < 18446744073709551616.0 && std::trunc(n->value) == n->value)
      return static_cast<std::uint64_t>(n->value);
    return std::nullopt;
  }
  return std::nullopt;
}

// This is 2^17, a single bit of the flag word.
constexpr std::uint64_t kSurfaceBit = 131072;

/// One level's rows; `sounding` holds what the whole subset shares.
struct Sounding {
  // The references borrow from sounding_rows, so a Sounding must not outlive that call.
  const screen::Station& station;
  std::optional<double> station_height;
  Instant nominal;
  Emit& emit;
  Counters& counters;

  void level(const Level& level) const;
};

void Sounding::level(const Level& lv) const {
  counters.sounding_levels += 1;
  // Pressure is the level coordinate of the rows, so a level without a positive, finite one is
  // counted and dropped whole.
  auto p = number_in(lv, 7004);
  if (!p || !std::isfinite(*p) || *p <= 0) {
    counters.sounding_levels_without_pressure += 1;
    return;
  }
  Instant time = station.time;
  auto dt = number_in(lv, 4086);
  // Offsets of 0 to 36000 s, ten hours, are added to the station time. A missing or outlying
  // offset does not drop the level: it keeps the station time and is counted.
  if (dt && std::isfinite(*dt) && *dt >= 0 && *dt <= 36000)
    time += seconds(static_cast<std::int64_t>(std::round(*dt)));
  else
    counters.sounding_levels_at_nominal_time += 1;
  // The offsets are displacements from the station; an absent one means no drift.
  double lat = station.at.latitude_deg + number_in(lv, 5015).value_or(0);
  double lon = station.at.longitude_deg + number_in(lv, 6015).value_or(0);
  if (!(lat >= -90 && lat <= 90)) {
    counters.values_out_of_range += 1;
    return;
  }
  double height = 0;
  if (auto z = number_in(lv, 10009); z && std::isfinite(*z)) {
    height = *z;
  } else {
    counters.sounding_heights_isa_stamped += 1;
    height = standard_height(*p);
  }
  auto flags = significance(lv);
  // Uses the station's own position and height rather than the drifted ones, and no pressure
  // level, because the pressure is the value here. The level goes on to give its sonde rows too.
  if (flags && (*flags & kSurfaceBit) && station_height && screen::pressure(*p))
    emit.push(station.id, std::nullopt, time, "surface_pressure_pa", station.at.latitude_deg,
              station.at.longitude_deg, *station_height, *p, 100, "station_pressure", nominal);
  auto sonde = [&](std::string_view variable, double value, double error) {
    emit.push(station.id, *p, time, variable, lat, lon, height, value, error, "sonde_level",
              nominal);
  };
  auto t = number_in(lv, 12101);
  if (t) {
    if (screen::temperature(*t))
      sonde("temperature_k", *t, 1.0);
    else
      counters.values_out_of_range += 1;
  }
  auto td = number_in(lv, 12103);
  // The temperature is passed as read, even when screening has just refused it.
  if (td && screen::dewpoint_checked(*td, t, counters)) sonde("dewpoint_k", *td, 2.5);
  auto d = number_in(lv, 11001);
  auto s = number_in(lv, 11002);
  if (!d || !s) return;
  if (auto wind = screen::wind(*d, *s, counters)) {
    sonde("wind_u_m_s", wind->u, 2.5);
    sonde("wind_v_m_s", wind->v, 2.5);
  }
}

}  // namespace

// The ordered map returns levels by ascending index, whatever order their items came in. The
// levels hold pointers into the items, which must outlive them.
std::vector<Level> levels_of(Items items) {
  std::map<std::uint32_t, Level> groups;
  for (const Item& item : items) {
    if (item.path.empty() || !is_level_element(item.descriptor)) continue;
    Level& level = groups[item.path.front()];
    level.index = item.path.front();
    level.items.push_back(&item);
  }
  std::vector<Level> out;
  for (auto& [index, level] : groups) {
    // A group with 7009 but no 7004 passes here and is later counted as a level without pressure.
    bool vertical = carries(level, 7004) || carries(level, 7009);
    bool stamped = carries(level, 8042) || carries(level, 4086);
    if (vertical && stamped) out.push_back(std::move(level));
  }
  return out;
}

void sounding_rows(Items items, const RowProvenance& provenance, Counters& counters,
                   std::vector<TableRow>& rows) {
  auto station = screen::station_of(items, counters);
  if (!station) return;
  auto h = number_of(items, 7030);
  if (!h) h = number_of(items, 7007);
  // Adding half an hour before flooring rounds to the nearest hour: 11:30 gives 12:00 and 11:29:59
  // gives 11:00.
  Instant nominal = std::chrono::floor<hours>(station->time + seconds(1800));
  Emit emit{provenance, counters, rows};
  Sounding sounding{*station, screen::valid_height(h), nominal, emit, counters};
  for (const Level& level : levels_of(items)) sounding.level(level);
}

}  // namespace sl_obs::bufr_obs
