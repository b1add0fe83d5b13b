#include "sl_obs/ndbc/hourly.hpp"

#include <cmath>
#include <cstdlib>

#include "sl_obs/seam.hpp"

namespace sl_obs::ndbc {

namespace {

using std::chrono::seconds;

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kKelvinOffset = 273.15;
constexpr std::int64_t kHourS = 3600;

bool within(double v, double lo, double hi) { return lo <= v && v <= hi; }

// Puts the report under its hour unless an equally near or nearer one is
// there; whichever report loses counts as not nearest.
void enter(HourMap& hours, std::int64_t hour, std::int64_t distance, const Report& report,
           Counters& counters) {
  auto [it, inserted] = hours.try_emplace(hour, HourMatch{distance, report});
  if (inserted) return;
  ++counters.reports_not_nearest_hour;
  if (it->second.distance_s <= distance) return;
  it->second = HourMatch{distance, report};
}

// Builds each row from the report's template with its own measurement word.
struct RowMaker {
  const table::TableRow& base;
  const table::RowProvenance& provenance;
  table::TableWriter& writer;
  Counters& counters;

  void push(std::string_view variable, double value, double error, std::string_view word) {
    table::TableRow row = base.clone();
    provenance.measuring(word).apply_to(row);
    row.variable = std::string(variable);
    row.value = value;
    row.error = error;
    writer.push(std::move(row), counters.rows_by_variable);
  }
};

void convert_pressure(const Report& r, RowMaker& rows, Counters& c) {
  if (!r.pres) {
    ++c.values_underivable;
    return;
  }
  const double p = *r.pres * 100.0;
  if (!within(p, 45000.0, 108000.0)) {
    ++c.values_pressure_out_of_range;
    return;
  }
  rows.push("surface_pressure_pa", p, kPressureError, "sea_level_pressure");
}

void convert_temperature(const Report& r, RowMaker& rows, Counters& c) {
  if (!r.atmp) {
    ++c.values_underivable;
    return;
  }
  const double t = *r.atmp + kKelvinOffset;
  if (!within(t, 170.0, 340.0)) {
    ++c.values_temperature_out_of_range;
    return;
  }
  rows.push("temperature_k", t, kTemperatureError, "platform_temperature");
}

// The dew point is held against the air temperature whenever the report has
// one, even a temperature that failed its own range.
void convert_dewpoint(const Report& r, RowMaker& rows, Counters& c) {
  if (!r.dewp) {
    ++c.values_underivable;
    return;
  }
  const double td = *r.dewp + kKelvinOffset;
  if (!within(td, 170.0, 320.0)) {
    ++c.values_dewpoint_out_of_range;
    return;
  }
  if (r.atmp && td > (*r.atmp + kKelvinOffset) + 0.05) {
    ++c.values_dewpoint_above_temperature;
    return;
  }
  rows.push("dewpoint_k", td, kDewpointError, "platform_dewpoint");
}

void convert_wind(const Report& r, bool fixed, RowMaker& rows, Counters& c) {
  if (!r.wdir || !r.wspd) {
    ++c.values_underivable;
    return;
  }
  if (!within(*r.wdir, 0.0, 360.0)) {
    ++c.values_wind_direction_out_of_range;
    return;
  }
  if (!within(*r.wspd, 0.0, 150.0)) {
    ++c.values_wind_speed_out_of_range;
    return;
  }
  const double s = fixed ? *r.wspd : *r.wspd * kBuoyFactorTo10m;
  const double d = *r.wdir * kDegreesToRadians;
  const double error = fixed ? kWindFixedError : kWindBuoyError;
  const std::string_view word = fixed ? "anemometer_wind_10m" : "anemometer_wind_5m_reduced_to_10m";
  rows.push("wind_u_m_s", -s * std::sin(d), error, word);
  rows.push("wind_v_m_s", -s * std::cos(d), error, word);
}

}  // namespace

HourMap select_hourly_reports(std::span<const Report> reports, Instant start, Instant end,
                              seconds match, Counters& counters) {
  HourMap hours;
  const std::int64_t width = match.count();
  for (const Report& report : reports) {
    if (report.time < start - match || report.time > end + match) continue;
    ++counters.reports_in_window;
    const std::int64_t t = std::chrono::floor<seconds>(report.time.time_since_epoch()).count();
    const auto hour = static_cast<std::int64_t>(std::round(static_cast<double>(t) / 3600.0));
    const std::int64_t offset = t - kHourS * hour;
    if (std::llabs(offset) > width) {
      ++counters.reports_not_nearest_hour;
      continue;
    }
    const Instant top{seconds(kHourS * hour)};
    if (top < start || top > end) continue;
    enter(hours, hour, std::llabs(offset), report, counters);
  }
  return hours;
}

void convert_report(const Report& report, const Platform& platform,
                    const table::RowProvenance& provenance, table::TableWriter& writer,
                    Counters& counters) {
  ++counters.reports_kept;
  ++counters.reports_by_hour[seam::seam_time(std::chrono::floor<std::chrono::hours>(report.time))];
  table::TableRow base;
  base.source = "ndbc";
  // The identifier comes from the downloaded station table: made safe for
  // the unquoted CSV.
  base.station_id = table::safe_station_id(platform.id);
  base.latitude_deg = platform.lat;
  base.longitude_deg = platform.lon;
  base.elevation_m = 0;
  base.valid_time = report.time;
  provenance.apply_to(base);
  RowMaker rows{base, provenance, writer, counters};
  convert_pressure(report, rows, counters);
  convert_temperature(report, rows, counters);
  convert_dewpoint(report, rows, counters);
  convert_wind(report, platform.fixed, rows, counters);
}

}  // namespace sl_obs::ndbc
