// Granule decoding over builder pairs: factors, shapes, fills, times,
// spacecraft tokens and the order in which faults are reported.

#include "sl_atms/granule.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sl_testing/atms_granules.hpp"
#include "sl_testing/case_folders.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
namespace atms = sl_testing::atms;

namespace {

// The two files that make up one granule, held as strings because decode_granule is given its
// paths that way.
struct Pair {
  std::string sdr, geo;
};

// Both files come from one recipe, so their scan counts agree unless a test reshapes a field. The
// same directory and stem give the same two paths again, so a second call with them writes over
// the first pair's names.
Pair write_pair(const sl_testing::TempDir& dir, const atms::GranuleRecipe& recipe,
                const std::string& stem = "x") {
  Pair pair{(dir / ("SATMS_npp_" + stem + ".h5")).string(),
            (dir / ("GATMO_npp_" + stem + ".h5")).string()};
  atms::write_sdr(pair.sdr, recipe);
  atms::write_geo(pair.geo, recipe);
  return pair;
}

// Uses the default stem, so the files are SATMS_npp_x.h5 and GATMO_npp_x.h5, the names that the
// expected messages below spell out.
sl_atms::Result<sl_atms::Granule> decode(const sl_testing::TempDir& dir,
                                         const atms::GranuleRecipe& recipe) {
  const Pair pair = write_pair(dir, recipe);
  return sl_atms::decode_granule(pair.sdr, pair.geo);
}

// A recipe that decodes gives the word "decoded", so a case that should have failed shows up as a
// text mismatch instead of asking a value for its error. The temporary directory is cut out
// because it differs between runs.
std::string message(const sl_testing::TempDir& dir, const atms::GranuleRecipe& recipe) {
  auto granule = decode(dir, recipe);
  if (granule) return "decoded";
  return sl_testing::replaced(granule.error().message, dir.path().string() + "/", "");
}

// Factors are pairs of scale and offset, and each pair serves an equal run of the 12 scans: one
// pair covers all 12, two pairs cover 6 each, twelve pairs cover one each.
TEST(Granule, FactorsApplyPerBlockOfScans) {
  sl_testing::TempDir dir;
  // The count depends on the position, so a value taken from the wrong scan is off by at least one
  // hundred before scaling: scan 6, beam 40, channel 3 gives 643.
  auto count = [](std::size_t s, std::size_t b, std::size_t c) {
    return static_cast<std::int32_t>(s * 100 + b + c);
  };
  struct Case {
    std::vector<float> factors;
    std::function<float(std::size_t scan, float count)> expected;
  };
  // Twelve pairs (1 + s, -s): scan 0 gets scale 1 and offset 0, scan 11 gets scale 12 and offset
  // -11.
  std::vector<float> per_scan;
  for (int s = 0; s < 12; ++s) {
    per_scan.push_back(1.0f + static_cast<float>(s));
    per_scan.push_back(-static_cast<float>(s));
  }
  const std::vector<Case> cases = {
      {{2.0f, 100.0f}, [](std::size_t, float c) { return 2.0f * c + 100.0f; }},
      {{0.5f, 1.0f, 3.0f, 7.0f},
       [](std::size_t s, float c) { return s < 6 ? 0.5f * c + 1.0f : 3.0f * c + 7.0f; }},
      {per_scan,
       [](std::size_t s, float c) {
         // For scan 11 at the sampled cell the count is 1143, so the result is 12 * 1143 - 11 =
         // 13705.
         return (1.0f + static_cast<float>(s)) * c - static_cast<float>(s);
       }},
  };
  for (const Case& c : cases) {
    atms::GranuleRecipe recipe;
    recipe.factors = c.factors;
    recipe.count = count;
    auto granule = decode(dir, recipe);
    ASSERT_TRUE(granule) << granule.error().message;
    ASSERT_EQ(granule->brightness_temperature.size(), 12u * 2112u);
    EXPECT_EQ(granule->factors, c.factors);
    // Scans 5 and 6 lie on either side of the two-pair boundary: count 543 becomes 0.5 * 543 + 1 =
    // 272.5, and count 643 becomes 3 * 643 + 7 = 1936. Scans 0 and 11 are the ends of the granule.
    for (std::size_t s : {0u, 5u, 6u, 11u}) {
      const std::size_t b = 40, ch = 3;
      // Values lie by scan, then beam, then channel, with 96 beams and 22 channels: scan 6 gives
      // (576 + 40) * 22 + 3 = 13555.
      const float got = granule->brightness_temperature[(s * 96 + b) * 22 + ch];
      EXPECT_EQ(got, c.expected(s, static_cast<float>(count(s, b, ch)))) << "scan " << s;
    }
  }
}

TEST(Granule, RefusedFactorCountsAndShapes) {
  sl_testing::TempDir dir;
  struct Case {
    std::function<void(atms::GranuleRecipe&)> change;
    std::string expected;
  };
  const std::string sdr = "SATMS_npp_x.h5", geo = "GATMO_npp_x.h5";
  const std::vector<Case> cases = {
      {[](auto& s) { s.factors = {}; },
       sdr + ": BrightnessTemperatureFactors has 0 values for 12 scans"},
      {[](auto& s) { s.factors = {1}; },
       sdr + ": BrightnessTemperatureFactors has 1 values for 12 scans"},
      {[](auto& s) {
         // Three values do not form whole pairs.
         s.factors = {1, 2, 3};
       },
       sdr + ": BrightnessTemperatureFactors has 3 values for 12 scans"},
      {[](auto& s) {
         // Four values do form two pairs, but two blocks cannot share 3 scans evenly.
         s.scans = 3;
         s.factors = {1, 2, 3, 4};
       },
       sdr + ": BrightnessTemperatureFactors has 4 values for 3 scans"},
      {[](auto& s) {
         s.reshape["BrightnessTemperature"] = {12, 96, 21};
       },
       sdr + ": BrightnessTemperature shape [12, 96, 21], expected [scans, 96, 22]"},
      {[](auto& s) {
         // Holds as many elements as [12, 96, 22], so a check of the total alone would let it
         // through; the rank has to match too.
         s.reshape["BrightnessTemperature"] = {12, 2112};
       },
       sdr + ": BrightnessTemperature shape [12, 2112], expected [scans, 96, 22]"},
      {[](auto& s) {
         s.reshape["Latitude"] = {12, 95};
       },
       geo + ": Latitude: shape [12, 95] does not match the expected [12, 96]"},
      {[](auto& s) {
         s.mid_time = true;
         s.reshape["MidTime"] = {11};
       },
       geo + ": MidTime: shape [11] does not match the expected [12]"},
      {[](auto& s) {
         s.mid_time = true;
         // Again the right number of elements in the wrong rank.
         s.reshape["MidTime"] = {12, 1};
       },
       geo + ": MidTime: shape [12, 1] does not match the expected [12]"},
  };
  for (const Case& c : cases) {
    atms::GranuleRecipe recipe;
    c.change(recipe);
    EXPECT_EQ(message(dir, recipe), c.expected);
  }
  // Neither BeamTime nor MidTime: MidTime's read message, never BeamTime's.
  atms::GranuleRecipe neither;
  neither.omit = {"BeamTime"};
  const std::string missing = message(dir, neither);
  // What follows the dataset path is the reader's own text, so the test fixes just the start:
  // rfind from position 0 can match nowhere else.
  EXPECT_EQ(missing.rfind(geo + ": /All_Data/ATMS-SDR-GEO_All/MidTime: ", 0), 0u) << missing;
  // The first fault in order wins: the SDR datasets before the angle fields.
  atms::GranuleRecipe both;
  both.factors = {1};
  both.reshape["Latitude"] = {12, 95};
  EXPECT_EQ(message(dir, both), sdr + ": BrightnessTemperatureFactors has 1 values for 12 scans");
}

TEST(Granule, FillsBecomeNaN) {
  sl_testing::TempDir dir;
  atms::GranuleRecipe recipe;
  // All 22 channels of the first beam get the fill 65535. The rest get 65527, a high count that
  // must still decode as a number.
  recipe.count = [](std::size_t s, std::size_t b, std::size_t) {
    return s == 0 && b == 0 ? 65535 : 65527;
  };
  // Angles at or below -999 and infinities become NaN, while -998.9, just above that limit, is
  // kept.
  const std::vector<double> angles = {-999.0, -999.5, INFINITY, -998.9, 0.0};
  recipe.angle["Latitude"] = [&](std::size_t s, std::size_t b) {
    return s == 0 && b < 5 ? angles[b] : 10.0;
  };
  auto granule = decode(dir, recipe);
  ASSERT_TRUE(granule) << granule.error().message;
  // Indices 0 and 21 are the first and last channel of beam 0; index 22 is the first channel of
  // beam 1, which is no fill.
  EXPECT_TRUE(std::isnan(granule->brightness_temperature[0]));
  EXPECT_TRUE(std::isnan(granule->brightness_temperature[21]));
  EXPECT_EQ(granule->brightness_temperature[22], 65527.0f * 0.01f + 100.0f);
  for (int b : {0, 1, 2}) EXPECT_TRUE(std::isnan(granule->latitude[b])) << b;
  EXPECT_EQ(granule->latitude[3], -998.9f);
  EXPECT_EQ(granule->latitude[4], 0.0f);
}

TEST(Granule, BeamTimeOrMidTime) {
  sl_testing::TempDir dir;
  atms::GranuleRecipe recipe;
  recipe.start_iet = 2'000'000'000'000'000;
  auto beam = decode(dir, recipe);
  ASSERT_TRUE(beam);
  // The input counts microseconds from 1958 with leap seconds included: 2000000000 s less
  // 378691200 s between the epochs less 37 leap seconds is 1621308763.
  EXPECT_EQ(beam->beam_time[0], 1621308763.0);
  EXPECT_TRUE(std::isnan(sl_atms::iet_to_unix(0)));
  EXPECT_TRUE(std::isnan(sl_atms::iet_to_unix(-1)));

  recipe.mid_time = true;
  auto mid = decode(dir, recipe);
  ASSERT_TRUE(mid);
  ASSERT_EQ(mid->beam_time.size(), 12u * 96u);
  // MidTime has one value per scan, which is spread over its 96 beams. Index 96 is the first beam
  // of scan 1, so the whole scan must equal it, and scan 0 must differ.
  for (std::size_t b = 0; b < 96; ++b) EXPECT_EQ(mid->beam_time[96 + b], mid->beam_time[96]);
  EXPECT_NE(mid->beam_time[96], mid->beam_time[0]);

  // A BeamTime of another shape is passed over for MidTime.
  atms::GranuleRecipe odd;
  // The recipe leaves mid_time off, so no usable time is left and the failure names MidTime, which
  // shows that the decoder moved on to it.
  odd.reshape["BeamTime"] = {12, 48};
  odd.omit = {};
  const Pair pair = write_pair(dir, odd, "odd");
  auto odd_result = sl_atms::decode_granule(pair.sdr, pair.geo);
  ASSERT_FALSE(odd_result);
  EXPECT_NE(odd_result.error().message.find("MidTime"), std::string::npos);
}

TEST(Granule, ZeroScansBigEndianAndDeflated) {
  sl_testing::TempDir dir;
  atms::GranuleRecipe zero;
  // A granule without scans is a valid result with empty arrays, not an error.
  zero.scans = 0;
  auto empty = decode(dir, zero);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->scans, 0u);
  EXPECT_TRUE(empty->brightness_temperature.empty() && empty->beam_time.empty());

  atms::GranuleRecipe plain;
  auto a = decode(dir, plain);
  atms::GranuleRecipe other;
  // Byte order, compression and signedness change how the numbers are stored, not what they mean,
  // so both decodes must agree exactly.
  other.big_endian = true;
  other.deflate = true;
  other.signed_counts = true;
  auto b = decode(dir, other);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->brightness_temperature, b->brightness_temperature);
  EXPECT_EQ(a->latitude, b->latitude);
  EXPECT_EQ(a->beam_time, b->beam_time);
  EXPECT_EQ(a->spacecraft, "npp");
  EXPECT_EQ(a->sdr_user_block, 0u);
}

// The token is the text between the first two underscores of the last path component. Underscores
// in directories do not count and a trailing slash is ignored. Without a second underscore the
// rest of the name is taken, extension included; without a first one the token is "unknown". Two
// adjacent underscores give an empty token.
TEST(Granule, SpacecraftTokens) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SATMS_npp_d20230101_t0000000.h5", "npp"},
      {"dir_with_underscores/SATMS_j01.h5", "j01.h5"},
      {"a_b/SATMS.h5", "unknown"},
      {"SATMS__x.h5", ""},
      {"x/SATMS_n20_y.h5/", "n20"},
      {"x/..", "unknown"},
      {"/", "unknown"},
  };
  for (const auto& [path, token] : cases) EXPECT_EQ(sl_atms::spacecraft_of(path), token) << path;
}

}  // namespace
