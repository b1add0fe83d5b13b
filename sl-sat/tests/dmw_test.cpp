// The DMW granule reader over netCDF-4 granules written by ncgen from the
// CDL texts of tests/cdl/, and its screening below the open.

#include "sl_sat/dmw.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "sl_testing/dmw_granule.hpp"
#include "sl_testing/ncgen.hpp"
#include "sl_testing/support.hpp"

using namespace sl_sat::dmw;
namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

const fs::path kCdl = fs::path(SL_SAT_TEST_DIR) / "cdl";
const std::string kName =
    "OR_ABI-L2-DMWF-M6C14_G16_s20240011200000_e20240011209000_c20240011215000.nc";

// The invariants every granule that was read keeps.
void expect_invariants(const DmwCounts& c, std::size_t vectors) {
  std::uint64_t by_value = 0;
  for (const auto& [k, n] : c.dqf_by_value) by_value += n;
  EXPECT_EQ(c.vectors_in_file, c.dqf_fill + by_value);
  const auto zero = c.dqf_by_value.find(0);
  EXPECT_EQ(c.dqf_good, zero == c.dqf_by_value.end() ? 0 : zero->second);
  // Each row flagged good is counted once more, either under one fault or as a kept vector.
  EXPECT_EQ(c.dqf_good,
            c.fill_position + c.fill_pressure + c.fill_wind + c.fill_time + c.vectors_good);
  EXPECT_EQ(c.vectors_good, vectors);
}

// Writes CDL texts out as netCDF-4 granules and reads them back. GoogleTest builds the fixture
// anew for each test, so each has a directory of its own; within one test a name used again means
// the same file.
class Granules : public ::testing::Test {
 protected:
  // The granule of a CDL file written under `name` (a GOES name by default).
  fs::path granule(const std::string& cdl, const std::string& name = kName) {
    const fs::path out = dir / name;
    EXPECT_TRUE(sl_testing::ncgen(sl_testing::slurp(kCdl / (cdl + ".cdl")), out, "nc4"));
    return out;
  }

  // Every successful read through here is also checked for the invariants, so the tests need not
  // repeat them.
  Result<DmwGranule> read(const std::string& cdl, const std::string& name = kName) {
    auto g = read_dmw_granule(granule(cdl, name));
    if (g) expect_invariants(g->counts, g->vectors.size());
    return g;
  }

  sl_testing::TempDir dir;
};

// The expected instant for a J2000 time, counted from noon of 2000-01-01 and not by the reader's
// own conversion: 4.5 gives 12:00:04.5.
Instant j2000_plus(double seconds) {
  return Instant(chr::sys_days(chr::year(2000) / 1 / 1)) + chr::hours(12) +
         chr::duration_cast<chr::nanoseconds>(chr::duration<double>(seconds));
}

}  // namespace

TEST_F(Granules, ScreensEachRowByItsFirstFault) {
  auto g = read("rows");
  ASSERT_TRUE(g.has_value()) << g.error().message;
  EXPECT_EQ(g->band, 14);
  EXPECT_EQ(g->filename.satellite.as_str(), "G16");
  EXPECT_EQ(g->path, dir / kName);
  // The tallies balance: 1 fill and 17 + 1 + 1 flags make the 20 rows, and 4 + 2 + 2 + 3 faults
  // with 6 vectors make the 17 good flags.
  DmwCounts want;
  want.vectors_in_file = 20;
  want.dqf_fill = 1;
  want.dqf_by_value = {{0, 17}, {1, 1}, {2, 1}};
  want.dqf_good = 17;
  want.fill_position = 4;
  want.fill_pressure = 2;
  want.fill_wind = 2;
  want.fill_time = 3;
  want.vectors_good = 6;
  EXPECT_EQ(g->counts, want);
  ASSERT_EQ(g->vectors.size(), 6u);
  // Several kept rows sit on the edges of the rules: a latitude of 90, a speed of 0 and a time of
  // 4e9 seconds pass. A longitude of 500 passes too, so longitude is not held to the usual range.
  const std::vector<double> lats = {10, 90, 17, 21, 24, 27};
  const std::vector<double> lons = {20, 20, 500, 20, 20, 20};
  const std::vector<double> speeds = {10, 10, 10, 0, 10, 10};
  const std::vector<double> seconds = {0, 4.5, 7, 11, 4e9, 17};
  for (std::size_t i = 0; i < 6; ++i) {
    const DmwVector& v = g->vectors[i];
    EXPECT_EQ(v.lat, lats[i]) << i;
    EXPECT_EQ(v.lon, lons[i]) << i;
    EXPECT_EQ(v.pressure, 500) << i;
    EXPECT_EQ(v.wind_speed, speeds[i]) << i;
    EXPECT_EQ(v.wind_direction, 90) << i;
    EXPECT_EQ(v.time, j2000_plus(seconds[i])) << i;
  }
  EXPECT_EQ(g->vectors[1].local_zenith_angle, 31);
  // A missing zenith angle does not cost the row; it comes out as NaN.
  EXPECT_TRUE(std::isnan(g->vectors[5].local_zenith_angle));
}

TEST_F(Granules, RoundsAFloatFlagAndMatchesItsFill) {
  auto g = read("float_dqf");
  ASSERT_TRUE(g.has_value()) << g.error().message;
  // Flags are tallied under the rounded integer, negative ones included. With the fill that makes
  // 6 rows, and only the two rounded to 0 can become vectors.
  EXPECT_EQ(g->counts.dqf_by_value,
            (std::map<std::int64_t, std::uint64_t>{{-1, 2}, {0, 2}, {1, 1}}));
  EXPECT_EQ(g->counts.dqf_fill, 1u);
  EXPECT_EQ(g->counts.vectors_good, 2u);
}

// Each of these granules reads successfully: no vectors, every tally at its default, and the empty
// flag set.
TEST_F(Granules, WithoutAUsableMeasureDimensionTheGranuleIsEmpty) {
  for (const std::string cdl : {"no_measures", "unlimited_empty", "too_long"}) {
    auto g = read(cdl);
    ASSERT_TRUE(g.has_value()) << cdl << ": " << g.error().message;
    DmwCounts empty;
    empty.empty = true;
    EXPECT_EQ(g->counts, empty) << cdl;
    EXPECT_TRUE(g->vectors.empty());
    // The granules share one name, and granule() goes on after a failed write; removing the file
    // keeps the next read from finding the old one.
    fs::remove(dir / kName);
  }
}

// Three refusals: a variable absent, one whose length differs from nMeasures, and one that cannot
// be read as numbers. The first two messages are pinned in full, the last only by its prefix.
TEST_F(Granules, RefusesGranulesItCannotUse) {
  const std::string label = (dir / kName).string();
  auto no_dqf = read("no_dqf");
  ASSERT_FALSE(no_dqf.has_value());
  EXPECT_EQ(no_dqf.error().message,
            label +
                ": variable \"DQF\" is missing; the DMW product table names it (lat, lon, "
                "pressure, wind_speed, wind_direction, time, local_zenith_angle, DQF) and a file "
                "without it is not a DMW granule this reader knows");
  fs::remove(dir / kName);
  auto short_pressure = read("short_pressure");
  ASSERT_FALSE(short_pressure.has_value());
  EXPECT_EQ(short_pressure.error().message, label + ": pressure has 2 values where nMeasures is 3");
  fs::remove(dir / kName);
  auto char_lat = read("char_lat");
  ASSERT_FALSE(char_lat.has_value());
  EXPECT_TRUE(char_lat.error().message.starts_with("NetCDF")) << char_lat.error().message;
}

TEST_F(Granules, NameProductAndBandFailures) {
  struct Case {
    std::string name;
    std::string message;  // "{}" stands for the path
  };
  // Messages with a path are those of read_dmw_name; the others come from the file-name parser,
  // which adds none. Day 367 is refused because even a leap year such as 2024 has only 366.
  const std::vector<Case> cases = {
      {"x.nc", "GOES filename missing OR product prefix: x"},
      {"OR_ABI-L2-DMWF-M6C14_G16_s2024001120000",
       "GOES filename missing end time: "
       "OR_ABI-L2-DMWF-M6C14_G16_s2024001120000"},
      {"OR_ABI-L2-ACHAF-M6C14_G16_s20240011200000_e20240011209000_c20240011215000.nc",
       "{}: product ABI-L2-ACHAF is not a derived-motion-winds granule (ABI-L2-DMW*)"},
      {"OR_ABI-L2-DMWF-M6_G16_s20240011200000_e20240011209000_c20240011215000.nc",
       "{}: the filename carries no band token (C02..C16)"},
      {"OR_ABI-L2-DMWF-M6C14_G16_s20240011200000_e20240011209000_c20243670000000.nc",
       "invalid GOES day-of-year timestamp: c20243670000000"},
      {"OR_ABI-L2-DMWF-M6C14_G16_s20240011200000_e20240011209000_c\xff.nc",
       "GOES filename is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    // The bytes are no netCDF, so an error about the name shows that the name is judged before the
    // file is opened.
    sl_testing::spit(path, "not netCDF");
    auto g = read_dmw_granule(path);
    ASSERT_FALSE(g.has_value()) << c.name;
    std::string want = c.message;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path.string());
    EXPECT_EQ(g.error().message, want);
  }
  // A lower-case product and a channel outside 1-16 are taken as they are;
  // the open then judges the bytes.
  const fs::path lower =
      dir / "OR_abi-l2-dmwf-M6C99_G16_s20240011200000_e20240011209000_c20240011215000.nc";
  sl_testing::spit(lower, "not netCDF");
  auto g = read_dmw_granule(lower);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().message.starts_with("NetCDF")) << g.error().message;
  auto fine =
      read("rows", "OR_abi-l2-dmwm1-M6C99_X_s20240011200000_e20240011209000_c20240011215000");
  // This name lacks ".nc", its satellite is not a known one and its product is in lower case; the
  // read still succeeds, and the band is the channel number as written.
  ASSERT_TRUE(fine.has_value()) << fine.error().message;
  EXPECT_EQ(fine->band, 99);
  EXPECT_EQ(fine->filename.satellite.as_str(), "X");
}

// Both ends of the range 0 to 4e9 seconds are accepted, and -0.0 counts as 0. Outside it the
// result is absent, not clamped.
TEST(J2000ToUtc, BoundsAndFractions) {
  EXPECT_EQ(j2000_to_utc(0), j2000_plus(0));
  EXPECT_EQ(j2000_to_utc(-0.0), j2000_plus(0));
  EXPECT_EQ(j2000_to_utc(4e9), j2000_plus(4e9));
  EXPECT_EQ(j2000_to_utc(1.25), j2000_plus(1.25));
  for (double bad :
       std::vector<double>{-1.0, -1e-9, 4000000000.5, 4000000001.0, NAN, INFINITY, -INFINITY}) {
    EXPECT_FALSE(j2000_to_utc(bad).has_value()) << bad;
  }
}

TEST(FillRule, MissingWithinAMillionth) {
  EXPECT_TRUE(is_missing(NAN, -999));
  EXPECT_TRUE(is_missing(INFINITY, NAN));
  // Off by 5e-7, so within the tolerance; the next value is off by slightly more than 1e-6 and so
  // is present.
  EXPECT_TRUE(is_missing(-999.0000005, -999));
  EXPECT_FALSE(is_missing(1.0 + 1e-6 + 1e-12, 1.0));
  EXPECT_FALSE(is_missing(-999, NAN));  // a text fill reads as NaN: only NaN and inf are missing
  // Halves round away from zero, NaN becomes 0, and values beyond the type stop at its ends.
  EXPECT_EQ(saturating_i64(0.5), 1);
  EXPECT_EQ(saturating_i64(-0.5), -1);
  EXPECT_EQ(saturating_i64(0.4), 0);
  EXPECT_EQ(saturating_i64(NAN), 0);
  EXPECT_EQ(saturating_i64(1e300), INT64_MAX);
  EXPECT_EQ(saturating_i64(-1e300), INT64_MIN);
  // As a double this literal is 2^63, one more than INT64_MAX, so a bare cast would be undefined;
  // the result has to come from the clamp.
  EXPECT_EQ(saturating_i64(9223372036854775807.0), INT64_MAX);
}

TEST(ScreenColumns, ScreensBelowTheOpen) {
  // Nothing to screen: a fixed "nMeasures" of length 0.
  DmwContent none = screen_columns({}, 0);
  EXPECT_EQ(none.counts, DmwCounts{});
  EXPECT_TRUE(none.vectors.empty());
  // A fill that is no number (a text "_FillValue") leaves -999 present.
  auto col = [](double v, double fill = NAN) { return Column{{v}, fill}; };
  // The columns are lat, lon, pressure, wind speed, wind direction, time, zenith angle and DQF.
  // With no numeric fill to match, the three at -999 come through as values, as no range check
  // drops them.
  DmwColumns c{col(10), col(-999), col(500), col(1), col(-999), col(3), col(-999), col(0)};
  DmwContent one = screen_columns(c, 1);
  ASSERT_EQ(one.vectors.size(), 1u);
  EXPECT_EQ(one.vectors[0].lon, -999);
  EXPECT_EQ(one.vectors[0].wind_direction, -999);
  EXPECT_EQ(one.vectors[0].local_zenith_angle, -999);
  expect_invariants(one.counts, 1);
}

TEST_F(Granules, ReadsTheSameFromBytes) {
  auto by_path = read("rows");
  ASSERT_TRUE(by_path.has_value()) << by_path.error().message;
  auto file = dataloft::File::from_bytes(sl_testing::slurp(dir / kName));
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto content = read_dmw_content(*file, "bytes");
  ASSERT_TRUE(content.has_value()) << content.error().message;
  EXPECT_EQ(content->counts, by_path->counts);
  EXPECT_EQ(content->vectors.size(), by_path->vectors.size());
}

namespace {

// Values that reach every screening step: mostly good vectors, with fills,
// NaNs, flags other than 0 and values out of the reader's ranges mixed in.
sl_testing::DmwGranuleSpec mixed_granule(std::size_t n) {
  // The fixed seed gives the same granule on every run. Later picks in a line are skipped when an
  // earlier one hits, so a change to one line shifts the values of all that follow.
  std::mt19937_64 rng(20240102);
  const auto pick = [&](std::uint64_t one_in) { return rng() % one_in == 0; };
  const auto uniform = [&](double lo, double hi) {
    // The shift leaves 53 bits and the divisor is 2^53, so the fraction is at least 0, below 1 and
    // exact in a double.
    return lo + (hi - lo) * static_cast<double>(rng() >> 11) / 9007199254740992.0;
  };
  sl_testing::DmwGranuleSpec g;
  g.lat.fill = g.lon.fill = g.pressure.fill = g.wind_speed.fill = -999;
  g.time.fill = -1;
  g.local_zenith_angle.fill = -999;
  g.dqf.fill = 255;  // wind_direction has no fill: only NaN is missing there
  for (std::size_t i = 0; i < n; ++i) {
    g.lat.values.push_back(pick(50) ? -999 : pick(50) ? 90.5 : uniform(-90, 90));
    // The first value is 1e-7 from the fill, near enough to count as missing. Longitudes past 180
    // are kept by the reader, so the range includes them.
    g.lon.values.push_back(pick(60) ? -999.0000001 : pick(80) ? NAN : uniform(-200, 200));
    g.pressure.values.push_back(pick(50) ? 0 : pick(50) ? -999 : uniform(50, 1100));
    g.wind_speed.values.push_back(pick(50) ? -0.5 : uniform(0, 160));
    g.wind_direction.values.push_back(pick(70) ? NAN : uniform(-10, 370));
    // 4.1e9 lies past the last second accepted, 4e9.
    g.time.values.push_back(pick(50) ? -1 : pick(70) ? 4.1e9 : uniform(7.5e8, 7.6e8));
    g.local_zenith_angle.values.push_back(pick(10) ? -999 : uniform(0, 80));
    g.dqf.values.push_back(pick(20) ? 255 : pick(10) ? static_cast<double>(rng() % 4) : 0);
  }
  return g;
}

Column column_of(const sl_testing::DmwColumn& c) { return Column{c.values, c.fill.value_or(NAN)}; }

// NaN never equals itself, yet a kept vector can have a NaN zenith angle, so same() takes two NaNs
// as equal. The fields compared with a plain == must match as numbers.
bool same_vector(const DmwVector& a, const DmwVector& b) {
  const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  return same(a.lat, b.lat) && same(a.lon, b.lon) && a.pressure == b.pressure &&
         a.wind_speed == b.wind_speed && a.wind_direction == b.wind_direction &&
         same(a.local_zenith_angle, b.local_zenith_angle) && a.time == b.time;
}

}  // namespace

TEST_F(Granules, ReadsSlabBySlabWhatTheWholeColumnsScreenTo) {
  // Longer than one slab and not a whole number of chunks, so the scan
  // reads several slabs and a short last one.
  const std::size_t n = 300'001;
  const sl_testing::DmwGranuleSpec spec = mixed_granule(n);
  ASSERT_TRUE(sl_testing::write_dmw_granule(spec, dir / kName));
  auto g = read_dmw_granule(dir / kName);
  ASSERT_TRUE(g.has_value()) << g.error().message;
  // The same values, screened in one go from memory, give the expected result. This shows that
  // both routes agree; the rules themselves are pinned by the tests on smaller granules.
  const DmwColumns columns{column_of(spec.lat),
                           column_of(spec.lon),
                           column_of(spec.pressure),
                           column_of(spec.wind_speed),
                           column_of(spec.wind_direction),
                           column_of(spec.time),
                           column_of(spec.local_zenith_angle),
                           column_of(spec.dqf)};
  const DmwContent whole = screen_columns(columns, n);
  EXPECT_EQ(g->counts, whole.counts);
  expect_invariants(g->counts, g->vectors.size());
  // Without these the comparison could pass on data that never reached the steps in question.
  EXPECT_GT(whole.counts.fill_position, 0u);
  EXPECT_GT(whole.counts.fill_time, 0u);
  EXPECT_GT(whole.counts.dqf_by_value.size(), 2u);
  ASSERT_EQ(g->vectors.size(), whole.vectors.size());
  for (std::size_t i = 0; i < whole.vectors.size(); ++i) {
    ASSERT_TRUE(same_vector(g->vectors[i], whole.vectors[i])) << i;
  }
  // The scan hands the same vectors over in slabs, in file order.
  std::vector<DmwVector> seen;
  std::size_t calls = 0;
  auto counts = scan_dmw_file(dir / kName, [&](std::span<const DmwVector> kept) {
    ++calls;
    seen.insert(seen.end(), kept.begin(), kept.end());
  });
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  EXPECT_EQ(*counts, whole.counts);
  EXPECT_GT(calls, 1u);
  ASSERT_EQ(seen.size(), whole.vectors.size());
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_TRUE(same_vector(seen[i], whole.vectors[i]));
}

TEST_F(Granules, AFailingGranuleGivesTheErrorOfTheFirstVariableInOrder) {
  // "lat" cannot be read as numbers and "DQF" is absent: the read of "lat"
  // comes first, so its error is the one reported, not the later absence.
  std::string cdl = sl_testing::slurp(kCdl / "char_lat.cdl");
  const auto at = cdl.find("\tbyte DQF(nMeasures) ;\n");
  ASSERT_NE(at, std::string::npos);
  cdl.erase(at, std::string("\tbyte DQF(nMeasures) ;\n").size());
  const auto data = cdl.find(" DQF =");
  ASSERT_NE(data, std::string::npos);
  // The data line goes too, since ncgen refuses values for an undeclared variable; the + 1 takes
  // in its newline.
  cdl.erase(data, cdl.find('\n', data) + 1 - data);
  ASSERT_TRUE(sl_testing::ncgen(cdl, dir / kName, "nc4"));
  auto g = read_dmw_granule(dir / kName);
  ASSERT_FALSE(g.has_value());
  // The error for an absent DQF would begin with the path, so this prefix tells the two apart.
  EXPECT_TRUE(g.error().message.starts_with("NetCDF")) << g.error().message;
}
