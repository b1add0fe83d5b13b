/*
 * Checks how parsed soundings become table rows: the heights, times and values each level gets,
 * and which levels or values are dropped and counted. Most tests build a few levels from
 * full_level or surface_level, change one field and pass them through convert or convert_levels,
 * which return the rows together with the counters. One test runs a real station file from its
 * zipped bytes to CSV lines, and the last one damages that file's text at random. The counters are
 * checked beside the rows, since a dropped level shows up only there.
 */
#include "sl_obs/igra2/sounding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/igra2/zip.hpp"
#include "sl_testing/support.hpp"
#include "time_fixture.hpp"

using namespace sl_obs::igra2;
using sl_obs::table::RowProvenance;
using sl_obs::table::TableRow;
using namespace std::chrono;

namespace {

using obs_test::at;

// The nominal time is not set here, because each row takes it from its sounding.
RowProvenance file_provenance() {
  RowProvenance p;
  p.revision = "0123456789ab";
  p.published_time = at(2026, 8, 31, 14, 5);
  return p;
}

// A sounding at 2026-08-31 12 UTC released at 11:15.
Sounding sounding_of(std::vector<Level> levels) {
  Sounding s;
  s.station_id = "USM00070026";
  s.latitude_deg = 71.2889;
  s.longitude_deg = -156.7833;
  s.nominal_time = at(2026, 8, 31, 12);
  s.release_text = "1115";
  s.release_time = at(2026, 8, 31, 11, 15);
  s.levels = std::move(levels);
  return s;
}

// An upper level with every value present: 85000 Pa, 1500 m, 15.0 C,
// depression 2.5, wind 10 m/s from 90 degrees.
Level full_level() {
  // The elapsed time is minutes followed by two digits of seconds, so 1030 is 10 min 30 s and the
  // level is valid at 11:25:30. An lvltyp2 of 0 makes it an upper level, 1 a surface level.
  return Level{.lvltyp1 = 1,
               .lvltyp2 = 0,
               .etime = 1030,
               .press = 85000,
               .gph = 1500,
               .temp = 150,
               .dpdp = 25,
               .wdir = 90,
               .wspd = 100};
}

// The height of 12 m serves as the elevation of the surface rows; a surface level without one
// needs the station list.
Level surface_level() {
  Level l = full_level();
  l.lvltyp2 = 1;
  l.press = 101000;
  l.gph = 12;
  return l;
}

struct Converted {
  sl_obs::table::CollectingSink sink;
  Counters counters;

  std::vector<std::string> variables() const {
    std::vector<std::string> out;
    for (const TableRow& r : sink.rows) out.push_back(r.variable);
    return out;
  }
};

// All soundings share one sink and one set of counters, so the counts add up across them, while
// repeated pressures are still judged within each sounding.
Converted convert(const std::vector<Sounding>& soundings, bool mandatory_only = false,
                  const StationElevations& elevations = {}) {
  Converted c;
  for (const Sounding& s : soundings) {
    convert_sounding(s, file_provenance(), mandatory_only, elevations, c.sink, c.counters);
  }
  return c;
}

Converted convert_levels(std::vector<Level> levels, bool mandatory_only = false,
                         const StationElevations& elevations = {}) {
  return convert({sounding_of(std::move(levels))}, mandatory_only, elevations);
}

}  // namespace

// 22633 and 22632 Pa lie on either side of 11000 m, where the standard atmosphere changes from
// falling to constant temperature, so a jump between the two formulas would show. At 110000 Pa the
// height is below zero and is kept.
TEST(IsaHeight, TroposphereAndStratosphere) {
  struct Case {
    std::int64_t pa;
    double metres;
  };
  const Case cases[] = {{50000, 5574.437},  {5000, 20575.400},  {101325, 0.0},
                        {110000, -698.315}, {22632, 11000.017}, {22633, 10999.736}};
  for (const Case& c : cases) EXPECT_NEAR(isa_height(c.pa), c.metres, 0.0005) << c.pa;
  // At the reference pressure the height must be exactly zero, not merely within the tolerance.
  EXPECT_EQ(isa_height(101325), 0.0);
}

TEST(ReleaseLead, MinutesBeforeTheNominalHourWrappedToHalfADay) {
  struct Case {
    unsigned hour;
    std::optional<std::string> text;
    std::optional<std::int64_t> lead;
  };
  // The lead is the nominal minute of the day minus the release minute, brought within half a day
  // by adding or taking off 1440. For hour 0 and 2330 that is 0 - 1410 + 1440 = 30; for hour 23
  // and 0030 it is 1380 - 30 - 1440 = -90. Exactly half a day keeps its sign, so both -720 and 720
  // occur.
  const Case cases[] = {
      {12, "1130", 30},
      {0, "2330", 30},
      {23, "0030", -90},
      {12, "1200", 0},
      {0, "1200", -720},
      {12, "0000", 720},
      {12, "113", {}},
      {12, {}, {}},
      {12, "11a0", {}},
      {12, "11+5", 55},
      // Taken as written: 720 - (-65) = 785 wraps to -655; 720 - 1575 = -855 wraps to 585.
      {12, "-1-5", -655},
      {12, "2575", 585},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(release_lead_minutes(c.text, at(2026, 8, 31, c.hour)), c.lead)
        << c.hour << " " << c.text.value_or("(none)");
  }
}

TEST(ConvertSounding, RealFileEndToEnd) {
  std::string bytes = sl_testing::slurp(sl_testing::sample("igra2/USM00070026-data.txt.zip"));
  auto text = station_file_text(bytes, "sample");
  ASSERT_TRUE(text) << text.error().message;
  Counters counters;
  // Both ends of the window count: the three soundings are those of 00 and 12 UTC on June 1 and of
  // 00 UTC on June 2.
  auto soundings = parse_station_file(*text, at(2010, 6, 1, 0), at(2010, 6, 2, 0), counters);
  ASSERT_EQ(soundings.size(), 3u);
  RowProvenance file;
  // The revision comes from the digest of the zipped bytes as stored, not of the text unpacked
  // from them.
  file.revision = sl_obs::table::revision_of(sl_nexrad::s3::hex_sha256(bytes));
  sl_obs::table::CollectingSink sink;
  for (const Sounding& s : soundings) {
    convert_sounding(s, file, false, {}, sink, counters);
  }
  // The first two data lines, by hand:
  //   "21     0 100980B   12     0B 1000     0    20    51 " surface, released 23:03 the day before
  //   "10    12 100000    90B   -7B  936     9 -9999 -9999 " 12 s later, no wind
  const std::string tail = ",2010-06-01T00:00:00Z,,," + file.revision;
  // A surface row leaves the pressure level empty and carries the height of 12 m as its elevation;
  // the upper row below has both.
  const std::string surface = "igra2,USM00070026,71.28890,-156.78330,12.0,,2010-05-31T23:03:00Z,";
  const std::string upper =
      "igra2,USM00070026,71.28890,-156.78330,90.0,100000.0,2010-05-31T23:03:12Z,";
  ASSERT_GE(sink.rows.size(), 7u);
  EXPECT_EQ(sink.rows[0].csv_line(),
            surface + "surface_pressure_pa,100980,100,station_pressure" + tail);
  EXPECT_EQ(sink.rows[1].csv_line(), surface + "temperature_k,273.15,1,sonde_level" + tail);
  EXPECT_EQ(sink.rows[2].csv_line(), surface + "dewpoint_k,273.15,2.5,sonde_level" + tail);
  // The wind is 5.1 m/s from 20 degrees. The components point where the air goes, so u = -5.1 sin
  // 20 = -1.744 and v = -5.1 cos 20 = -4.792.
  EXPECT_EQ(sink.rows[3].csv_line(),
            surface + "wind_u_m_s,-1.7443027309609103,2.5,sonde_level" + tail);
  EXPECT_EQ(sink.rows[4].csv_line(),
            surface + "wind_v_m_s,-4.792432366008133,2.5,sonde_level" + tail);
  // The raw -7 is -0.7 C, or 272.45 K, and the depression of 9 takes off another 0.9 K to give
  // 271.55.
  EXPECT_EQ(sink.rows[5].csv_line(), upper + "temperature_k,272.45,1,sonde_level" + tail);
  EXPECT_EQ(sink.rows[6].csv_line(), upper + "dewpoint_k,271.55,2.5,sonde_level" + tail);
  EXPECT_EQ(sink.rows[7].variable, "temperature_k");  // the third line: its wind is missing too

  EXPECT_EQ(counters.soundings_in_window, 3u);
  EXPECT_EQ(counters.levels_read, 315u);
  EXPECT_EQ(counters.levels_without_pressure, 194u);
  EXPECT_EQ(counters.surface_levels_anchored_by_gph, 2u);
  EXPECT_EQ(counters.surface_rows, 2u);
  // Each level with a pressure is timed one way or the other: 315 read less 194 without pressure
  // leaves 121.
  EXPECT_EQ(counters.levels_with_elapsed_time + counters.levels_at_nominal_time, 121u);
  EXPECT_EQ(counters.releases_before_nominal, 3u);  // 23:03 for 00 UTC twice, 11:00 for 12 UTC
  // The 23:03 releases lead by 57 minutes and the 11:00 release by 60.
  EXPECT_EQ(counters.release_lead_minutes_max, 60);
  EXPECT_EQ(
      counters.soundings_by_nominal,
      (std::map<std::string, std::uint64_t>{
          {"2010-06-01T00:00:00", 1}, {"2010-06-01T12:00:00", 1}, {"2010-06-02T00:00:00", 1}}));
  std::uint64_t counted = 0;
  for (const auto& [variable, n] : sink.counts) counted += n;
  EXPECT_EQ(counted, sink.rows.size());

  // Mandatory levels only: 16 per sounding with levels, and the two surface levels.
  Counters mandatory;
  sl_obs::table::CollectingSink kept;
  for (const Sounding& s : soundings) {
    convert_sounding(s, file, true, {}, kept, mandatory);
  }
  // Together with the 34 levels kept, these make up the same 121 as above.
  EXPECT_EQ(mandatory.levels_dropped_not_mandatory, 87u);
  EXPECT_EQ(mandatory.levels_with_elapsed_time + mandatory.levels_at_nominal_time, 34u);
  for (const TableRow& row : kept.rows) {
    // Surface rows have no pressure level and are kept whatever their pressure, so there is
    // nothing to compare.
    if (!row.level_pa) continue;
    double hpa = *row.level_pa / 100;
    EXPECT_TRUE(std::find(mandatory_levels.begin(), mandatory_levels.end(), hpa) !=
                mandatory_levels.end())
        << hpa;
  }
}

// Each of the eight levels meets one fate: two have no usable pressure, two lie just outside 100
// to 110000 Pa, one surface level has no height, one repeats a pressure, and the two at the limits
// give four rows each. The 85000 Pa level of type 3 counts as having no pressure and is not
// remembered, so the surface level is the first 85000.
TEST(ConvertSounding, PressureScreening) {
  Level surface_without_anchor = surface_level();
  surface_without_anchor.press = 85000;
  surface_without_anchor.gph.reset();
  auto with_press = [](std::optional<std::int64_t> p, std::uint8_t lvltyp1 = 1) {
    Level l = full_level();
    l.press = p;
    l.lvltyp1 = lvltyp1;
    return l;
  };
  Converted c = convert_levels({with_press(85000, 3), with_press({}), with_press(99),
                                with_press(110001), with_press(100), with_press(110000),
                                surface_without_anchor, with_press(85000)});
  EXPECT_EQ(c.counters.levels_read, 8u);
  EXPECT_EQ(c.counters.levels_without_pressure, 2u);
  EXPECT_EQ(c.counters.levels_pressure_out_of_range, 2u);
  EXPECT_EQ(c.counters.surface_levels_dropped_without_anchor, 1u);
  EXPECT_EQ(c.counters.levels_repeated_pressure, 1u);  // the first 85000 was dropped, yet won
  ASSERT_EQ(c.sink.rows.size(), 8u);
  EXPECT_EQ(c.sink.rows[0].level_pa, 100.0);
  EXPECT_EQ(c.sink.rows[4].level_pa, 110000.0);

  // The same pressure in another sounding is no repeat.
  Converted two = convert({sounding_of({full_level()}), sounding_of({full_level()})});
  EXPECT_EQ(two.counters.levels_repeated_pressure, 0u);
  EXPECT_EQ(two.sink.rows.size(), 8u);
  EXPECT_EQ(two.counters.soundings_by_nominal.at("2026-08-31T12:00:00"), 2u);
}

TEST(ConvertSounding, EveryPressureOfALongSoundingIsSeenOnce) {
  // Thousands of pressures, each twice, the repeats in another order: each
  // first one gives rows, each second one is a repeat, whatever collides.
  std::vector<Level> levels;
  for (std::int64_t p = 100; p <= 110000; p += 37) {
    Level l = full_level();
    l.press = p;
    levels.push_back(l);
  }
  const std::size_t distinct = levels.size();
  levels.reserve(2 * distinct);
  // 7919 is a prime that does not divide the number of levels, so i * 7919 modulo that number
  // reaches each index exactly once, in a scattered order.
  for (std::size_t i = 0; i < distinct; ++i) levels.push_back(levels[(i * 7919) % distinct]);
  Converted c = convert_levels(levels);
  EXPECT_EQ(c.counters.levels_read, 2 * distinct);
  EXPECT_EQ(c.counters.levels_repeated_pressure, distinct);
  // A full upper level gives four rows: temperature, dewpoint and two wind components. The first
  // row of each level therefore stands at 4 * i.
  ASSERT_EQ(c.sink.rows.size(), 4 * distinct);
  for (std::size_t i = 0; i < distinct; ++i) {
    EXPECT_EQ(c.sink.rows[4 * i].level_pa, static_cast<double>(*levels[i].press));
  }

  // Every pressure in range once, then some again: the set holds all of
  // them, however many more levels the sounding has.
  std::vector<Level> all;
  // These levels have only a pressure, so they give no rows. The 109901 different pressures each
  // take a standard height, while the 1000 repeats are dropped before a height is sought, which is
  // why the last count is not 110901.
  for (std::int64_t p = 100; p <= 110000; ++p) all.push_back(Level{.lvltyp1 = 1, .press = p});
  for (std::int64_t p = 110000; p > 109000; --p) all.push_back(Level{.lvltyp1 = 1, .press = p});
  Converted full = convert_levels(all);
  EXPECT_EQ(full.counters.levels_read, 110901u);
  EXPECT_EQ(full.counters.levels_repeated_pressure, 1000u);
  EXPECT_EQ(full.counters.levels_without_height_isa_used, 109901u);
}

TEST(ConvertSounding, MandatoryOnlyKeepsMandatoryAndSurfaceLevels) {
  Level off = full_level();
  // 850.1 hPa is close to the mandatory 850 but not equal to it, so the level is dropped. The
  // surface level stays although 1010 hPa is not mandatory either.
  off.press = 85010;
  Converted c = convert_levels({surface_level(), full_level(), off}, true);
  EXPECT_EQ(c.counters.levels_dropped_not_mandatory, 1u);
  EXPECT_EQ(c.variables(),
            (std::vector<std::string>{"surface_pressure_pa", "temperature_k", "dewpoint_k",
                                      "wind_u_m_s", "wind_v_m_s", "temperature_k", "dewpoint_k",
                                      "wind_u_m_s", "wind_v_m_s"}));
  EXPECT_EQ(c.sink.counts.at("temperature_k"), 2u);
  EXPECT_EQ(c.sink.counts.at("surface_pressure_pa"), 1u);
}

TEST(ConvertSounding, SurfaceHeightAnchors) {
  Level surface = surface_level();
  surface.gph.reset();
  Converted without = convert_levels({surface});
  EXPECT_EQ(without.counters.surface_levels_dropped_without_anchor, 1u);
  EXPECT_TRUE(without.sink.rows.empty());

  // A list that names only another station gives no anchor, so the level is dropped just as with
  // no list.
  Converted other_station = convert_levels({surface}, false, {{"USM00070027", 112.0}});
  EXPECT_TRUE(other_station.sink.rows.empty());

  Converted listed = convert_levels({surface}, false, {{"USM00070026", 112.0}});
  EXPECT_EQ(listed.counters.surface_levels_anchored_by_station_list, 1u);
  EXPECT_EQ(listed.counters.surface_rows, 1u);
  ASSERT_EQ(listed.sink.rows.size(), 5u);
  for (const TableRow& row : listed.sink.rows) {
    EXPECT_EQ(row.elevation_m, 112.0);
    EXPECT_FALSE(row.level_pa);
  }
  const TableRow& p = listed.sink.rows[0];
  EXPECT_EQ(p.variable, "surface_pressure_pa");
  EXPECT_EQ(p.value, 101000.0);
  EXPECT_EQ(p.error, 100.0);
  EXPECT_EQ(p.measurement, "station_pressure");
  EXPECT_EQ(listed.sink.rows[1].measurement, "sonde_level");
  EXPECT_EQ(p.nominal_time, at(2026, 8, 31, 12));
  EXPECT_EQ(p.published_time, at(2026, 8, 31, 14, 5));
  EXPECT_EQ(p.revision, "0123456789ab");

  // A surface level's own height wins over the list; an upper level
  // without one gets the standard atmosphere's.
  Level upper = full_level();
  upper.gph.reset();
  Converted both = convert_levels({surface_level(), upper}, false, {{"USM00070026", 112.0}});
  EXPECT_EQ(both.counters.surface_levels_anchored_by_gph, 1u);
  EXPECT_EQ(both.counters.levels_without_height_isa_used, 1u);
  ASSERT_EQ(both.sink.rows.size(), 9u);
  // The first five rows are the surface level's, so row 5 opens the upper level, whose height
  // comes from its pressure and not from the station list.
  EXPECT_EQ(both.sink.rows[0].elevation_m, 12.0);
  EXPECT_EQ(both.sink.rows[5].elevation_m, isa_height(85000));
}

TEST(ConvertSounding, ValueScreening) {
  // Temperature, depression and wind speed are given in tenths and the direction in whole degrees.
  // The rows must match in order and exactly, and the five counts follow in the order of the
  // checks below the loop's comparison.
  struct Case {
    std::optional<std::int64_t> temp, dpdp, wdir, wspd;
    std::vector<std::pair<std::string, double>> rows;
    std::uint64_t temp_out, dew_above, dir_out, speed_out, underivable;
  };
  // The cosine of 90 degrees in floating point is not quite zero, so v is a tiny negative number.
  // It is computed here because the rows are compared without a tolerance.
  const double tiny_v = -10 * std::cos(90 * 0.017453292519943295);
  // The limits are tried from both sides: -1031 (170.05 K) is kept and -1032 (169.95 K) is not, a
  // speed of 1500 is kept and 1501 is not. A dewpoint whose temperature was refused counts as
  // underivable. A missing direction counts once for both wind components, while one out of range
  // counts only as that.
  const Case cases[] = {
      {150,
       25,
       90,
       100,
       {{"temperature_k", 288.15},
        {"dewpoint_k", 285.65},
        {"wind_u_m_s", -10},
        {"wind_v_m_s", tiny_v}},
       0,
       0,
       0,
       0,
       0},
      {-605,
       0,
       {},
       100,
       {{"temperature_k", 212.64999999999998}, {"dewpoint_k", 212.64999999999998}},
       0,
       0,
       0,
       0,
       1},
      {-1032, 0, 361, 100, {}, 1, 0, 1, 0, 1},
      {-1031, -5, -1, 100, {{"temperature_k", -103.1 + 273.15}}, 0, 1, 1, 0, 0},
      {{}, 25, 0, 1501, {}, 0, 0, 0, 1, 2},
      {150,
       {},
       0,
       1500,
       {{"temperature_k", 288.15}, {"wind_u_m_s", -0.0}, {"wind_v_m_s", -150}},
       0,
       0,
       0,
       0,
       1},
      {3669, 0, 360, {}, {}, 1, 0, 0, 0, 2},  // 340.05 K
  };
  for (const Case& c : cases) {
    Level l = full_level();
    l.temp = c.temp, l.dpdp = c.dpdp, l.wdir = c.wdir, l.wspd = c.wspd;
    Converted out = convert_levels({l});
    std::vector<std::pair<std::string, double>> rows;
    for (const TableRow& r : out.sink.rows) rows.emplace_back(r.variable, r.value);
    EXPECT_EQ(rows, c.rows) << c.temp.value_or(-1);
    EXPECT_EQ(out.counters.values_temperature_out_of_range, c.temp_out);
    EXPECT_EQ(out.counters.values_dewpoint_above_temperature, c.dew_above);
    EXPECT_EQ(out.counters.values_wind_direction_out_of_range, c.dir_out);
    EXPECT_EQ(out.counters.values_wind_speed_out_of_range, c.speed_out);
    EXPECT_EQ(out.counters.values_underivable, c.underivable);
  }
  // The CSV writes the float sums as they are.
  Level cold = full_level();
  cold.temp = -605;
  // -60.5 + 273.15 is not exactly 212.65 in binary, and the CSV must show the sum without rounding
  // it.
  EXPECT_NE(convert_levels({cold}).sink.rows[0].csv_line().find(",212.64999999999998,1,"),
            std::string::npos);
  // The sign shows that the tiny v for a wind from 90 degrees was not turned into a plain zero.
  EXPECT_TRUE(std::signbit(convert_levels({full_level()}).sink.rows[3].value));
}

TEST(ConvertSounding, ValidTimeFromReleaseAndElapsedTime) {
  struct Case {
    std::optional<std::int64_t> etime;
    bool released;
    Instant valid;
  };
  // An elapsed time counts only on top of a known release: 600 is 6 min and gives 11:21, and 0 is
  // a real value that gives the release time itself. If either part is missing, the level takes
  // the nominal time.
  const Case cases[] = {
      {1030, true, at(2026, 8, 31, 11, 25, 30)}, {600, true, at(2026, 8, 31, 11, 21, 0)},
      {0, true, at(2026, 8, 31, 11, 15, 0)},     {{}, true, at(2026, 8, 31, 12)},
      {1030, false, at(2026, 8, 31, 12)},
  };
  for (const Case& c : cases) {
    Level l = full_level();
    l.etime = c.etime;
    Sounding s = sounding_of({l});
    if (!c.released) s.release_time.reset();
    Converted out = convert({s});
    ASSERT_EQ(out.sink.rows.size(), 4u);
    for (const TableRow& r : out.sink.rows) EXPECT_EQ(r.valid_time, c.valid);
    EXPECT_EQ(out.counters.levels_with_elapsed_time, c.etime && c.released ? 1u : 0u);
    EXPECT_EQ(out.counters.levels_at_nominal_time, c.etime && c.released ? 0u : 1u);
  }
}

TEST(ConvertSounding, DamagedTextStillGivesWellFormedRows) {
  // The sample's first 60 lines with bytes changed at random (fixed seed),
  // some into line feeds, header marks or a two-byte character: parsing and
  // converting never fail, every level is counted once, and no row can
  // break the CSV's columns.
  std::string bytes = sl_testing::slurp(sl_testing::sample("igra2/USM00070026-data.txt.zip"));
  std::string sample = station_file_text(bytes, "sample").value();
  std::size_t cut = 0;
  // Each step moves past one line feed, so the cut falls right after the 60th line and keeps its
  // ending.
  for (int n = 0; n < 60; ++n) cut = sample.find('\n', cut) + 1;
  sample.resize(cut);
  const char* inserts[] = {"\n", "#", "\xC3\xA9", "-", ",", "\r", "9"};
  // The C++ standard fixes this generator's output for a given seed, and taking remainders instead
  // of using a distribution keeps the damage the same with any standard library.
  std::mt19937 random(20260831);
  for (int round = 0; round < 300; ++round) {
    std::string text = sample;
    for (int k = 0; k < 8; ++k) {
      // The size is taken anew each time, because the two-byte character makes the text one byte
      // longer. No change removes a byte without putting at least one back, so the text is never
      // empty here.
      std::size_t at = random() % text.size();
      if (random() % 2) {
        text[at] = static_cast<char>(random());
      } else {
        text.replace(at, 1, inserts[random() % std::size(inserts)]);
      }
    }
    // The random bytes may break the UTF-8, so the text is repaired before it is parsed.
    text = sl_nexrad::text::lossy_utf8(text);
    Counters counters;
    auto soundings = parse_station_file(text, at(2000, 1, 1, 0), at(2100, 1, 1, 0), counters);
    sl_obs::table::CollectingSink sink;
    std::uint64_t levels = 0;
    for (const Sounding& s : soundings) {
      levels += s.levels.size();
      // The rounds alternate between mandatory levels and all levels, and the listed station
      // height lets surface levels without their own height reach the rows.
      convert_sounding(s, file_provenance(), round % 2 == 0, {{"USM00070026", 8.0}}, sink,
                       counters);
    }
    EXPECT_EQ(counters.levels_read, levels);
    EXPECT_EQ(counters.soundings_in_window, soundings.size());
    std::uint64_t counted = 0;
    for (const auto& [variable, n] : sink.counts) counted += n;
    EXPECT_EQ(counted, sink.rows.size());
    for (const TableRow& row : sink.rows) {
      for (char c : row.station_id) {
        // The cast matters where char is signed: a byte of 0x80 or more would be negative there
        // and would be taken for a control character.
        EXPECT_FALSE(c == ',' || c == '"' || static_cast<unsigned char>(c) < 0x20)
            << row.station_id;
      }
      EXPECT_TRUE(std::isfinite(row.value) && std::isfinite(row.elevation_m));
    }
  }
}
