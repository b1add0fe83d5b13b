// Level selection and the error model of rows_for, on profiles built here.

#include "sl_obs/gnssro/levels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using sl_gnssro::Counters;
using sl_gnssro::Levels;
using sl_gnssro::Profile;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only the altitude has to be given; the other defaults pass the screening, so a case spells out
// just the value it is about.
struct Level {
  double z;
  double n = 300;
  double lat = 45;
  double lon = 10;
  double pa = 50000;
};

// Builds the parallel arrays that make up a profile: index i of each one describes the same level,
// and levels must equal their common length.
Profile profile_of(const std::vector<Level>& levels, std::optional<double> superrefraction = {}) {
  Profile p;
  p.time = *sl_nexrad::s3::civil_utc(2026, 9, 1, 12);
  p.station = "C2E1-G05";
  for (const Level& l : levels) {
    p.altitude_m.push_back(l.z);
    p.refractivity_n.push_back(l.n);
    p.latitude_deg.push_back(l.lat);
    p.longitude_deg.push_back(l.lon);
    p.dry_pressure_pa.push_back(l.pa);
  }
  p.levels = levels.size();
  p.superrefraction_height_m = superrefraction;
  return p;
}

struct Outcome {
  Counters counters;
  sl_obs::table::CollectingSink sink;
};

// Runs one profile with fresh counters and a fresh sink, so the counts in a test belong to that
// profile alone. The nominal and received times are left unset on purpose for the row test. The
// returned number must equal the rows that reached the sink.
Outcome run(const Profile& p, Levels levels = {}) {
  Outcome r;
  sl_obs::table::RowProvenance provenance;
  provenance.revision = "0123456789ab";
  provenance.published_time = *sl_nexrad::s3::civil_utc(2026, 9, 2);
  const std::uint64_t pushed =
      sl_gnssro::rows_for(p, "gnss-ro", provenance, r.counters, r.sink, levels);
  EXPECT_EQ(pushed, r.sink.rows.size());
  return r;
}

std::vector<double> elevations(const Outcome& r) {
  std::vector<double> out;
  for (const auto& row : r.sink.rows) out.push_back(row.elevation_m);
  return out;
}

TEST(GnssroLevels, ErrorModelFigures) {
  struct Case {
    double z, lat, n, error;
  };
  // At 0 m and 45 degrees the error is (0.003 + 0.017) * 300 = 6.0, and at 10 degrees 1.5 times
  // that, 9.0. An altitude of -200 m counts as 0 m. At 8000 m the low latitude no longer takes the
  // factor: about 0.00418 * 100 = 0.418. In the last case the product would be about 0.00065, and
  // the lower limit of 0.001 applies instead.
  const std::vector<Case> cases = {
      {0, 45, 300, 6.0},
      {0, 10, 300, 9.0},
      {-200, 10, 300, 9.0},
      {5000, 10, 150, 1.3974491808536742},
      {5000, 45, 150, 0.9316327872357827},
      {8000, 10, 100, 0.41812186707876264},
      {30000, 45, 20, 0.13001543597611925},
      {30000, 45, 0.1, 0.001},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(sl_gnssro::refractivity_error(c.z, c.lat, c.n), c.error)
        << c.z << " " << c.lat << " " << c.n;
  }
  // Exactly 30 degrees takes no factor; exactly 25 km adds nothing.
  EXPECT_DOUBLE_EQ(sl_gnssro::refractivity_error(0, 30, 100), 2.0);
  EXPECT_DOUBLE_EQ(sl_gnssro::refractivity_error(25000, 45, 100),
                   (0.003 + 0.017 * std::exp(-25000.0 / 3000)) * 100);
}

// The three numbers of Levels are the step, the lowest and the highest target height. Targets are
// multiples of the step, and each looks for its nearest level.
TEST(GnssroLevels, NearestLevelTiesHalfStepsAndUsedLevels) {
  // Equal distances go to the lower level.
  Outcome tie = run(profile_of({{2050}, {1950}}), {200, 1900, 2100});
  // The only multiple of 200 from 1900 to 2100 is 2000, and both levels lie 50 m from it.
  EXPECT_EQ(elevations(tie), (std::vector<double>{1950}));
  EXPECT_EQ(tie.counters.target_heights_without_level, 0u);

  // Half a step away is near enough; a used level is not taken twice.
  Outcome half = run(profile_of({{1900}, {2100}}), {200, 1800, 2300});
  // The targets are 1800, 2000 and 2200, and each level lies 100 m from two of them. As a level is
  // used once, three targets share two levels and one goes without.
  EXPECT_EQ(elevations(half), (std::vector<double>{1900, 2100}));
  EXPECT_EQ(half.counters.target_heights_without_level, 1u);

  Outcome wide = run(profile_of({{1000}}), {2000, 0, 2000});
  // Targets 0 and 2000 are both 1000 m from the single level. The first takes it, and the second
  // is counted as having none.
  EXPECT_EQ(elevations(wide), (std::vector<double>{1000}));
  EXPECT_EQ(wide.counters.target_heights_without_level, 1u);

  // A target more than half a step from every level makes no row.
  Outcome gap = run(profile_of({{1000}, {3000}}), {200, 0, 4000});
  // There are 21 targets from 0 to 4000, and only 1000 and 3000 have a level within 100 m, which
  // leaves 19.
  EXPECT_EQ(elevations(gap), (std::vector<double>{1000, 3000}));
  EXPECT_EQ(gap.counters.target_heights_without_level, 19u);

  // Equal altitudes keep their file order: below takes the earlier, above the later.
  Outcome equal = run(profile_of({{1000, 111}, {1000, 222}}), {400, 800, 1200});
  // The targets 800 and 1200 are each half a step, 200 m, away from both levels.
  ASSERT_EQ(equal.sink.rows.size(), 2u);
  EXPECT_EQ(equal.sink.rows[0].value, 111);
  EXPECT_EQ(equal.sink.rows[1].value, 222);

  // The first target is the smallest multiple of the step at the minimum or above.
  EXPECT_EQ(sl_gnssro::first_target({200, -500, 0}), -400);
  // -500 / 200 is -2.5, which rounds up to -2 and gives -400; 150 rounds up to one full step.
  EXPECT_EQ(sl_gnssro::first_target({200, 150, 1000}), 200);
}

TEST(GnssroLevels, ScreeningCountsEveryLevelOnce) {
  const Profile p = profile_of({
      {1000, 500, -90},       // kept: the bounds pass
      {1200, 500.0001},       // out of range
      {1400, 300, 90.0001},   // out of range
      {1600, kNaN},           // fill, not out of range
      {-1e20},                // fill
      {-1e19},                // not fill: below the altitude window
      {1800, 300, 45, kNaN},  // longitude fill
      {31000},                // above the window
      {30000},                // the maximum itself passes
  });
  Outcome r = run(p);
  // Each level is counted under one reason at most, so the figures add up: 3 fill, 2 out of range,
  // 2 outside the window and 2 kept make 9.
  EXPECT_EQ(r.counters.levels_in_files, 9u);
  EXPECT_EQ(r.counters.levels_fill, 3u);
  EXPECT_EQ(r.counters.levels_out_of_range, 2u);
  EXPECT_EQ(r.counters.levels_outside_altitude_window, 2u);
  EXPECT_EQ(r.counters.levels_below_superrefraction, 0u);
  EXPECT_EQ(elevations(r), (std::vector<double>{1000, 30000}));
  EXPECT_EQ(r.sink.counts, (Counters::Counts{{"refractivity_n", 2}}));

  // The superrefraction test comes before the altitude window.
  Outcome sr = run(profile_of({{1500}, {1000}, {-100}, {2000}}, 1500.0));
  // A level exactly at the superrefraction height is dropped with those beneath it.
  EXPECT_EQ(sr.counters.levels_below_superrefraction, 3u);
  EXPECT_EQ(sr.counters.levels_outside_altitude_window, 0u);
  EXPECT_EQ(sr.counters.profiles_with_superrefraction, 1u);
  EXPECT_EQ(elevations(sr), (std::vector<double>{2000}));

  // A profile of fill alone makes no row and counts no target.
  Outcome fill = run(profile_of({{kNaN}, {1000, kNaN}}));
  EXPECT_TRUE(fill.sink.rows.empty());
  EXPECT_EQ(fill.counters.levels_fill, 2u);
  EXPECT_EQ(fill.counters.target_heights_without_level, 0u);
}

TEST(GnssroLevels, RowFieldsAndPressureBounds) {
  // A pressure counts only strictly between 0 and 120000 Pa. Outside that the row is still made,
  // just without a level pressure.
  const std::vector<std::pair<double, std::optional<double>>> pressures = {
      {0, std::nullopt},      {-1, std::nullopt},   {kNaN, std::nullopt},
      {120000, std::nullopt}, {119999.9, 119999.9}, {0.5, 0.5},
  };
  for (const auto& [pa, expected] : pressures) {
    // The targets are -400, -200 and 0. The level at -100 is half a step from both -200 and 0 and
    // is used once, so there is a single row.
    Outcome r = run(profile_of({{-100, 320, 5, 200, pa}}), {200, -500, 0});
    ASSERT_EQ(r.sink.rows.size(), 1u) << pa;
    const auto& row = r.sink.rows[0];
    EXPECT_EQ(row.level_pa, expected) << pa;
    EXPECT_EQ(row.elevation_m, -100);  // not clamped
    EXPECT_EQ(row.source, "gnss-ro");
    EXPECT_EQ(row.station_id, "C2E1-G05");
    EXPECT_EQ(row.variable, "refractivity_n");
    EXPECT_EQ(row.measurement, "ro_refractivity_tangent_point");
    EXPECT_EQ(row.revision, "0123456789ab");
    EXPECT_EQ(row.longitude_deg, 200);
    EXPECT_EQ(row.value, 320);
    // The error is computed as for 0 m although the row keeps its true elevation of -100 m.
    EXPECT_DOUBLE_EQ(row.error, sl_gnssro::refractivity_error(0, 5, 320));
    EXPECT_EQ(row.valid_time, *sl_nexrad::s3::civil_utc(2026, 9, 1, 12));
    EXPECT_FALSE(row.nominal_time);
    EXPECT_EQ(row.published_time, *sl_nexrad::s3::civil_utc(2026, 9, 2));
    EXPECT_FALSE(row.received_time);
  }
}

TEST(GnssroLevels, TargetWalksThatCannotEndAreRefused) {
  EXPECT_TRUE(sl_gnssro::walk_is_bounded({200, 0, 30000}));
  EXPECT_TRUE(sl_gnssro::walk_is_bounded({0.03, 0, 29999.9}));    // 999,997 targets
  // 30000.01 / 0.03 is a little over 1,000,000, so with the target at 0 the walk passes the limit.
  EXPECT_FALSE(sl_gnssro::walk_is_bounded({0.03, 0, 30000.01}));  // more than 1,000,000
  EXPECT_FALSE(sl_gnssro::walk_is_bounded({1e-300, 0, 1}));
  // Near 1e17 neighbouring doubles are 16 apart, so adding a step of 1 changes nothing and the
  // walk would never end.
  EXPECT_FALSE(sl_gnssro::walk_is_bounded({1, 1e17, 1e17 + 100}));  // t + 1 == t
  EXPECT_TRUE(sl_gnssro::walk_is_bounded({200, 40000, 50000}));     // starts past nothing
}

TEST(GnssroLevels, CountersJsonHasEighteenKeysInOrder) {
  Counters c;
  c.bad_flags["1"] = 2;
  c.profiles_by_station_prefix["C2E1"] = 1;
  const auto j = sl_gnssro::counters_json(c);
  // The order is compared as well as the names, so the JSON object has to keep its keys as
  // inserted; a sorted one would begin with bad_flags.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "files_read", "tarballs_read", "tarball_members", "profiles_read", "profiles_bad_flag",
          "profiles_outside_window", "profiles_unreadable", "members_not_profiles",
          "levels_in_files", "levels_fill", "levels_out_of_range", "levels_below_superrefraction",
          "levels_outside_altitude_window", "target_heights_without_level", "rows_by_variable",
          "profiles_with_superrefraction", "profiles_by_station_prefix", "bad_flags"}));
  EXPECT_EQ(j["bad_flags"]["1"], 2);
  // The prefix ends at the first dash, and an identifier without one is its own prefix.
  EXPECT_EQ(sl_gnssro::station_prefix("C2E1-G05-x"), "C2E1");
  EXPECT_EQ(sl_gnssro::station_prefix("nodash"), "nodash");
  EXPECT_EQ(sl_gnssro::station_prefix(""), "");
}

}  // namespace
