#include "sl_obs/igra2/sounding.hpp"

#include <chrono>
#include <cmath>
#include <unordered_set>

#include "sl_obs/seam.hpp"

namespace sl_obs::igra2 {

using namespace std::chrono;
using table::RowProvenance;
using table::TableRow;

namespace {

constexpr std::int64_t kPressureMin = 100;
constexpr std::int64_t kPressureMax = 110000;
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

// Everything one sounding's levels share.
struct SoundingRows {
  const Sounding& sounding;
  RowProvenance level_provenance;
  RowProvenance surface_provenance;
  bool mandatory_only;
  const StationElevations& elevations;
  table::TableWriter& writer;
  table::VariableCounts& rows_by_variable;
  Counters& counters;

  void push(const TableRow& base, std::string_view variable, double value, double error) {
    TableRow row = base.clone();
    row.variable = variable;
    row.value = value;
    row.error = error;
    writer.push(std::move(row), rows_by_variable);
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

  void temperature_rows(const TableRow& base, const Level& l) {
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
    push(base, "temperature_k", t, kTemperatureError);
    if (!l.dpdp) {
      ++counters.values_underivable;
    } else if (*l.dpdp < 0) {
      ++counters.values_dewpoint_above_temperature;
    } else {
      push(base, "dewpoint_k", t - static_cast<double>(*l.dpdp) / 10.0, kDewpointError);
    }
  }

  void wind_rows(const TableRow& base, const Level& l) {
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
    push(base, "wind_u_m_s", -speed * std::sin(d), kWindError);
    push(base, "wind_v_m_s", -speed * std::cos(d), kWindError);
  }

  // Whether the level passes the pressure screening; counts it when not.
  bool screened_in(const Level& l, std::unordered_set<std::int64_t>& seen) {
    if (l.lvltyp1 == 3 || !l.press) {
      ++counters.levels_without_pressure;
      return false;
    }
    if (*l.press < kPressureMin || *l.press > kPressureMax) {
      ++counters.levels_pressure_out_of_range;
      return false;
    }
    if (!seen.insert(*l.press).second) {
      ++counters.levels_repeated_pressure;
      return false;
    }
    if (mandatory_only && l.lvltyp2 != 1 && !is_mandatory(*l.press)) {
      ++counters.levels_dropped_not_mandatory;
      return false;
    }
    return true;
  }

  void level_rows(const Level& l, std::unordered_set<std::int64_t>& seen) {
    ++counters.levels_read;
    if (!screened_in(l, seen)) return;
    bool surface = l.lvltyp2 == 1;
    auto elevation = height(l, surface);
    if (!elevation) return;
    TableRow base;
    base.source = kSource;
    base.station_id = sounding.station_id;
    base.latitude_deg = sounding.latitude_deg;
    base.longitude_deg = sounding.longitude_deg;
    base.elevation_m = *elevation;
    if (!surface) base.level_pa = static_cast<double>(*l.press);
    base.valid_time = valid_time(l);
    level_provenance.apply_to(base);
    if (surface) {
      TableRow row = base.clone();
      surface_provenance.apply_to(row);
      push(row, "surface_pressure_pa", static_cast<double>(*l.press), kSurfacePressureError);
      ++counters.surface_rows;
    }
    temperature_rows(base, l);
    wind_rows(base, l);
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
                      const StationElevations& elevations, table::TableWriter& writer,
                      table::VariableCounts& rows_by_variable, Counters& counters) {
  ++counters.soundings_in_window;
  ++counters.soundings_by_nominal[seam::seam_time(sounding.nominal_time)];
  if (auto lead = release_lead_minutes(sounding.release_text, sounding.nominal_time);
      lead && *lead > 0) {
    ++counters.releases_before_nominal;
    counters.release_lead_minutes_max = std::max(counters.release_lead_minutes_max, *lead);
  }
  RowProvenance level = file.measuring(kSondeLevel).nominal(sounding.nominal_time);
  RowProvenance surface = level.measuring(kStationPressure);
  SoundingRows rows{sounding,   std::move(level), std::move(surface), mandatory_only,
                    elevations, writer,           rows_by_variable,   counters};
  std::unordered_set<std::int64_t> seen;
  seen.reserve(sounding.levels.size());
  for (const Level& l : sounding.levels) rows.level_rows(l, seen);
}

}  // namespace sl_obs::igra2
