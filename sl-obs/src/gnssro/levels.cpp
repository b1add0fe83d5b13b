/*
 * Thins a profile to at most one refractivity row for each height of a regular grid. Levels are
 * first screened, with the reason for a drop counted, then sorted by altitude, and each grid
 * height takes its nearest level if that is close enough and not yet used. Rows go to the sink
 * with an error estimate and the file's provenance. The grid should pass walk_is_bounded before it
 * is used, as rows_for merely stops at the target limit.
 */
#include "sl_obs/gnssro/levels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace sl_gnssro {

using sl_obs::record::Json;

namespace {

constexpr double kFillBelow = -1e19;
constexpr double kMinRefractivity = 0.1;
constexpr double kMaxRefractivity = 500;
constexpr double kMaxPressurePa = 120000;

// Covers both the NaN that a converted profile carries for missing values and large negative fill
// numbers.
bool is_fill(double v) { return !std::isfinite(v) || v < kFillBelow; }

enum class Drop { none, fill, out_of_range, superrefraction, altitude_window };

// The first reason found is the one returned, so a dropped level is counted once. Fill has to be
// tested first: comparisons with NaN are false, so a missing value would pass the tests after it.
// Pressure is not looked at, because a level is kept without it.
Drop screen(const Profile& p, std::size_t i, double ceiling, const Levels& levels) {
  const double z = p.altitude_m[i];
  const double n = p.refractivity_n[i];
  const double lat = p.latitude_deg[i];
  if (is_fill(z) || is_fill(n) || is_fill(lat) || is_fill(p.longitude_deg[i])) return Drop::fill;
  if (n < kMinRefractivity || n > kMaxRefractivity || std::fabs(lat) > 90) {
    return Drop::out_of_range;
  }
  // A level exactly at the ceiling is dropped too. Without a superrefraction height the ceiling is
  // minus infinity and no level is caught here.
  if (z <= ceiling) return Drop::superrefraction;
  if (z < levels.min_altitude_m || z > levels.max_altitude_m) return Drop::altitude_window;
  return Drop::none;
}

}  // namespace

Json counters_json(const Counters& c) {
  using sl_obs::record::object_of;
  Json j = Json::object();
  j["files_read"] = c.files_read;
  j["tarballs_read"] = c.tarballs_read;
  j["tarball_members"] = c.tarball_members;
  j["profiles_read"] = c.profiles_read;
  j["profiles_bad_flag"] = c.profiles_bad_flag;
  j["profiles_outside_window"] = c.profiles_outside_window;
  j["profiles_unreadable"] = c.profiles_unreadable;
  j["members_not_profiles"] = c.members_not_profiles;
  j["levels_in_files"] = c.levels_in_files;
  j["levels_fill"] = c.levels_fill;
  j["levels_out_of_range"] = c.levels_out_of_range;
  j["levels_below_superrefraction"] = c.levels_below_superrefraction;
  j["levels_outside_altitude_window"] = c.levels_outside_altitude_window;
  j["target_heights_without_level"] = c.target_heights_without_level;
  j["rows_by_variable"] = object_of(c.rows_by_variable);
  j["profiles_with_superrefraction"] = c.profiles_with_superrefraction;
  j["profiles_by_station_prefix"] = object_of(c.profiles_by_station_prefix);
  j["bad_flags"] = object_of(c.bad_flags);
  return j;
}

// For "C001-G05" this is "C001"; an identifier without a hyphen is returned whole.
std::string station_prefix(std::string_view station) {
  return std::string(station.substr(0, station.find('-')));
}

// The lowest multiple of the step at or above the minimum: 250 with a step of 200 gives ceil(1.25)
// * 200 = 400.
double first_target(const Levels& levels) {
  return std::ceil(levels.min_altitude_m / levels.step_m) * levels.step_m;
}

// Takes the same steps as rows_for, so the two agree on the number of targets. Exactly kMaxTargets
// are still allowed.
bool walk_is_bounded(const Levels& levels) {
  double t = first_target(levels);
  for (std::uint64_t n = 0; t <= levels.max_altitude_m; ++n) {
    if (n >= kMaxTargets) return false;
    const double next = t + levels.step_m;
    // A step can be so small beside t that adding it changes nothing; such a grid is refused at
    // once.
    if (!(next > t)) return false;
    t = next;
  }
  return true;
}

// At the surface at latitude 45 the fraction is 0.003 + 0.017 = 0.02, so n = 300 gives 6; within
// 30 degrees of the equator it is 0.03 and gives 9. Above 25 km it grows again, by 0.007 at 35 km.
// Heights below zero count as zero, and the result is at least 0.001.
double refractivity_error(double z, double lat, double n) {
  const double h = std::max(z, 0.0);
  double f = 0.003 + 0.017 * std::exp(-h / 3000.0);
  if (h < 8000 && std::fabs(lat) < 30) f *= 1.5;
  if (h > 25000) f += 7e-7 * (h - 25000);
  return std::max(f * n, 0.001);
}

std::uint64_t rows_for(const Profile& p, std::string_view source,
                       const sl_obs::table::RowProvenance& provenance, Counters& counters,
                       sl_obs::table::RowSink& sink, const Levels& levels) {
  counters.levels_in_files += p.levels;
  double ceiling = -std::numeric_limits<double>::infinity();
  if (p.superrefraction_height_m) {
    ++counters.profiles_with_superrefraction;
    ceiling = *p.superrefraction_height_m;
  }
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < p.levels; ++i) {
    switch (screen(p, i, ceiling, levels)) {
      case Drop::fill:
        ++counters.levels_fill;
        break;
      case Drop::out_of_range:
        ++counters.levels_out_of_range;
        break;
      case Drop::superrefraction:
        ++counters.levels_below_superrefraction;
        break;
      case Drop::altitude_window:
        ++counters.levels_outside_altitude_window;
        break;
      case Drop::none:
        kept.push_back(i);
        break;
    }
  }
  // Returns before the grid is walked, so such a profile adds nothing to the heights without a
  // level. The picks below also rely on at least one kept level.
  if (kept.empty()) return 0;
  const auto& z = p.altitude_m;
  // The search below needs ascending altitudes. Screening has removed NaN, which would break the
  // ordering, and levels at equal altitude stay in file order.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](std::size_t a, std::size_t b) { return z[a] < z[b]; });

  std::set<std::size_t> used;
  std::uint64_t rows = 0;
  const double half = levels.step_m / 2;
  double t = first_target(levels);
  // The grid was checked when the options were read; the count bounds the
  // walk all the same.
  for (std::uint64_t n = 0; t <= levels.max_altitude_m && n < kMaxTargets;
       ++n, t += levels.step_m) {
    // Finds the first kept level at or above the target; the nearest one is either that level or
    // the one just before it.
    const auto above_it = std::lower_bound(
        kept.begin(), kept.end(), t, [&](std::size_t i, double target) { return z[i] < target; });
    const std::size_t k = static_cast<std::size_t>(above_it - kept.begin());
    std::size_t pick = 0;
    if (k == 0) {
      pick = kept[0];
    } else if (k == kept.size()) {
      pick = kept[k - 1];
    } else {
      const std::size_t below = kept[k - 1];
      const std::size_t above = kept[k];
      // A tie goes to the lower level: for a target of 1000, levels at 900 and 1100 give 900.
      pick = std::fabs(z[above] - t) < std::fabs(z[below] - t) ? above : below;
    }
    // A distance of exactly half a step is accepted, so one level can suit two targets. With a
    // step of 200, a level at 1100 fits both 1000 and 1200; the first takes it and the second is
    // counted as without a level.
    if (std::fabs(z[pick] - t) > half || used.contains(pick)) {
      ++counters.target_heights_without_level;
      continue;
    }
    used.insert(pick);
    sl_obs::table::TableRow row;
    row.source = std::string(source);
    row.station_id = p.station;
    row.latitude_deg = p.latitude_deg[pick];
    row.longitude_deg = p.longitude_deg[pick];
    // The level's own altitude, not the grid height it was picked for.
    row.elevation_m = z[pick];
    const double pa = p.dry_pressure_pa[pick];
    // A missing pressure is NaN and fails both comparisons, so the row is still written, without a
    // pressure level.
    if (pa > 0 && pa < kMaxPressurePa) row.level_pa = pa;
    row.valid_time = p.time;
    row.variable = "refractivity_n";
    row.value = p.refractivity_n[pick];
    row.error = refractivity_error(z[pick], p.latitude_deg[pick], p.refractivity_n[pick]);
    provenance.apply_to(row);
    // Set after the provenance is applied, so these two stand whatever it wrote.
    row.measurement = kMeasurement;
    row.nominal_time.reset();
    sink.push(std::move(row));
    ++rows;
  }
  return rows;
}

}  // namespace sl_gnssro
