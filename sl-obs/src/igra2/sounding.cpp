#include "sl_obs/igra2/sounding.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <vector>

#include "sl_obs/seam.hpp"

namespace sl_obs::igra2 {

using namespace std::chrono;
using table::RowProvenance;
using table::TableRow;

namespace {

constexpr std::int64_t kPressureMin = 100;
constexpr std::int64_t kPressureMax = 110000;
constexpr std::size_t kPressures = kPressureMax - kPressureMin + 1;
constexpr double kMandatoryTolerance = 0.000001;
constexpr double kIsaSeaLevelPa = 101325;
constexpr double kIsaExponent = 0.1902632044090834;
constexpr double kIsaScaleM = 44330.76923076923;
constexpr std::int64_t kIsaBranchPa = 22632;
constexpr double kIsaTropopausePa = 22632.06;
constexpr double kIsaTropopauseM = 11000;
constexpr double kIsaStratosphereScaleM = -6341.62;
constexpr double kCelsiusToKelvin = 273.15;
constexpr double kTemperatureMinK = 170;
constexpr double kTemperatureMaxK = 340;
constexpr std::int64_t kDirectionMax = 360;
constexpr double kSpeedMax = 150;
constexpr double kDegreesToRadians = 0.017453292519943295;

bool is_mandatory(std::int64_t press) {
  double hpa = static_cast<double>(press) / 100.0;
  for (double level : mandatory_levels) {
    if (std::abs(hpa - level) < kMandatoryTolerance) return true;
  }
  return false;
}

// A signed two-byte number: two digits, or "+" or "-" and one digit.
std::optional<std::int64_t> signed_two(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() != 2 || !digit(s[1])) return std::nullopt;
  std::int64_t last = s[1] - '0';
  if (s[0] == '+') return last;
  if (s[0] == '-') return -last;
  if (!digit(s[0])) return std::nullopt;
  return (s[0] - '0') * 10 + last;
}

// The pressures of one sounding's screened levels seen so far: open
// addressing over at least twice as many slots as the set can hold (the
// sounding's levels, and never more than the pressures in range), 0 (never a
// screened pressure) marking a free slot.
class PressureSet {
 public:
  explicit PressureSet(std::size_t levels)
      : slots_(std::bit_ceil(2 * std::min(levels, kPressures) + 2), 0) {}

  // Whether `press` (not 0) was not in the set before.
  bool insert(std::int64_t press) {
    const std::size_t mask = slots_.size() - 1;
    std::uint64_t h = static_cast<std::uint64_t>(press) * 0x9E3779B97F4A7C15u;
    for (std::size_t i = static_cast<std::size_t>(h ^ (h >> 29)) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == press) return false;
      if (slots_[i] == 0) {
        slots_[i] = press;
        return true;
      }
    }
  }

 private:
  std::vector<std::int64_t> slots_;
};

// The variables of a level's rows, with their names and errors.
enum Variable : std::size_t { kSurfacePressure, kTemperature, kDewpoint, kWindU, kWindV };
constexpr std::array<std::string_view, 5> kNames = {"surface_pressure_pa", "temperature_k",
                                                    "dewpoint_k", "wind_u_m_s", "wind_v_m_s"};
constexpr std::array<double, 5> kErrors = {kSurfacePressureError, kTemperatureError, kDewpointError,
                                           kWindError, kWindError};

// Everything one sounding's levels share, and one row per variable that
// holds it: a level sets its place and time in each, a value completes one,
// and the sink takes the row.
struct SoundingRows {
  const Sounding& sounding;
  bool mandatory_only;
  const StationElevations& elevations;
  table::RowSink& sink;
  Counters& counters;
  std::array<TableRow, 5> rows{};

  // The sounding's columns and each variable's name, error and provenance.
  void start(const RowProvenance& level, const RowProvenance& surface) {
    for (std::size_t v = 0; v < rows.size(); ++v) {
      TableRow& row = rows[v];
      row.source = kSource;
      row.station_id = sounding.station_id;
      row.latitude_deg = sounding.latitude_deg;
      row.longitude_deg = sounding.longitude_deg;
      row.variable = kNames[v];
      row.error = kErrors[v];
      (v == kSurfacePressure ? surface : level).apply_to(row);
    }
  }

  void place(double elevation, std::optional<double> level_pa, Instant valid_time) {
    for (TableRow& row : rows) {
      row.elevation_m = elevation;
      row.level_pa = level_pa;
      row.valid_time = valid_time;
    }
  }

  // The value goes into the copy, not the prepared row: a copy read right
  // after a store to the row it copies waits for that store.
  void push(Variable v, double value) { sink.push(with_value(rows[v], value)); }

  static TableRow with_value(const TableRow& prepared, double value) {
    TableRow row = prepared;
    row.value = value;
    return row;
  }

  // The level's height, or nothing for a surface level without an anchor.
  std::optional<double> height(const Level& l, bool surface) {
    if (l.gph) {
      if (surface) ++counters.surface_levels_anchored_by_gph;
      return static_cast<double>(*l.gph);
    }
    if (!surface) {
      ++counters.levels_without_height_isa_used;
      return isa_height(*l.press);
    }
    if (auto it = elevations.find(sounding.station_id); it != elevations.end()) {
      ++counters.surface_levels_anchored_by_station_list;
      return it->second;
    }
    ++counters.surface_levels_dropped_without_anchor;
    return std::nullopt;
  }

  Instant valid_time(const Level& l) {
    if (sounding.release_time && l.etime) {
      ++counters.levels_with_elapsed_time;
      return *sounding.release_time + minutes{*l.etime / 100} + seconds{*l.etime % 100};
    }
    ++counters.levels_at_nominal_time;
    return sounding.nominal_time;
  }

  void temperature_rows(const Level& l) {
    if (!l.temp) {
      counters.values_underivable += 2;  // neither temperature nor dewpoint
      return;
    }
    double t = static_cast<double>(*l.temp) / 10.0 + kCelsiusToKelvin;
    if (t < kTemperatureMinK || t > kTemperatureMaxK) {
      ++counters.values_temperature_out_of_range;
      ++counters.values_underivable;  // the dewpoint
      return;
    }
    push(kTemperature, t);
    if (!l.dpdp) {
      ++counters.values_underivable;
    } else if (*l.dpdp < 0) {
      ++counters.values_dewpoint_above_temperature;
    } else {
      push(kDewpoint, t - static_cast<double>(*l.dpdp) / 10.0);
    }
  }

  void wind_rows(const Level& l) {
    if (!l.wdir || !l.wspd) {
      ++counters.values_underivable;  // one for the pair of components
      return;
    }
    if (*l.wdir < 0 || *l.wdir > kDirectionMax) {
      ++counters.values_wind_direction_out_of_range;
      return;
    }
    double speed = static_cast<double>(*l.wspd) / 10.0;
    if (speed < 0 || speed > kSpeedMax) {
      ++counters.values_wind_speed_out_of_range;
      return;
    }
    double d = static_cast<double>(*l.wdir) * kDegreesToRadians;
    push(kWindU, -speed * std::sin(d));
    push(kWindV, -speed * std::cos(d));
  }

  // Whether the level passes the pressure screening; counts it when not.
  bool screened_in(const Level& l, PressureSet& seen) {
    if (l.lvltyp1 == 3 || !l.press) {
      ++counters.levels_without_pressure;
      return false;
    }
    if (*l.press < kPressureMin || *l.press > kPressureMax) {
      ++counters.levels_pressure_out_of_range;
      return false;
    }
    if (!seen.insert(*l.press)) {
      ++counters.levels_repeated_pressure;
      return false;
    }
    if (mandatory_only && l.lvltyp2 != 1 && !is_mandatory(*l.press)) {
      ++counters.levels_dropped_not_mandatory;
      return false;
    }
    return true;
  }

  void level_rows(const Level& l, PressureSet& seen) {
    ++counters.levels_read;
    if (!screened_in(l, seen)) return;
    bool surface = l.lvltyp2 == 1;
    auto elevation = height(l, surface);
    if (!elevation) return;
    const double press = static_cast<double>(*l.press);
    place(*elevation, surface ? std::nullopt : std::optional(press), valid_time(l));
    if (surface) {
      push(kSurfacePressure, press);
      ++counters.surface_rows;
    }
    temperature_rows(l);
    wind_rows(l);
  }
};

}  // namespace

double isa_height(std::int64_t pressure_pa) {
  double p = static_cast<double>(pressure_pa);
  if (pressure_pa > kIsaBranchPa) {
    return kIsaScaleM * (1 - std::pow(p / kIsaSeaLevelPa, kIsaExponent));
  }
  return kIsaTropopauseM + kIsaStratosphereScaleM * std::log(p / kIsaTropopausePa);
}

std::optional<std::int64_t> release_lead_minutes(const std::optional<std::string>& release_text,
                                                 Instant nominal_time) {
  if (!release_text || release_text->size() != 4) return std::nullopt;
  auto hh = signed_two(std::string_view(*release_text).substr(0, 2));
  auto mm = signed_two(std::string_view(*release_text).substr(2, 2));
  if (!hh || !mm) return std::nullopt;
  auto hour = floor<hours>(nominal_time - floor<days>(nominal_time)).count();
  std::int64_t lead = hour * 60 - (*hh * 60 + *mm);
  if (lead < -720) lead += 1440;
  if (lead > 720) lead -= 1440;
  return lead;
}

void convert_sounding(const Sounding& sounding, const RowProvenance& file, bool mandatory_only,
                      const StationElevations& elevations, table::RowSink& sink,
                      Counters& counters) {
  ++counters.soundings_in_window;
  ++counters.soundings_by_nominal[seam::seam_time(sounding.nominal_time)];
  if (auto lead = release_lead_minutes(sounding.release_text, sounding.nominal_time);
      lead && *lead > 0) {
    ++counters.releases_before_nominal;
    counters.release_lead_minutes_max = std::max(counters.release_lead_minutes_max, *lead);
  }
  RowProvenance level = file.measuring(kSondeLevel).nominal(sounding.nominal_time);
  RowProvenance surface = level.measuring(kStationPressure);
  SoundingRows rows{sounding, mandatory_only, elevations, sink, counters};
  rows.start(level, surface);
  PressureSet seen(sounding.levels.size());
  for (const Level& l : sounding.levels) rows.level_rows(l, seen);
}

}  // namespace sl_obs::igra2
