// GOES naming: satellite spellings, time tokens, product tokens, file names,
// buckets and hourly folders, as tables of inputs and exact results.

#include "sl_sat/goes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sl_sat/s3.hpp"

using namespace sl_sat::goes;
namespace chr = std::chrono;

namespace {

// Builds the expected instants from month and day, so day-of-year decoding is checked by a
// separate route: day 365 of 2023 has to meet 31 December here. The time parts are plain durations
// added to midnight, and nothing range-checks them.
Instant at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned ms = 0) {
  return Instant(chr::sys_days(chr::year(y) / mo / d)) + chr::hours(h) + chr::minutes(mi) +
         chr::seconds(s) + chr::milliseconds(ms);
}

}  // namespace

TEST(GoesSatellite, SpellingsAndOtherTexts) {
  struct Case {
    std::string input;
    GoesSatellite::Kind kind;
    std::string text;
  };
  using K = GoesSatellite::Kind;
  // The text of an Other is trimmed and upper-cased as well, so "goes-east" reads back as
  // "GOES-EAST". Just the ASCII letters change: the two bytes of the accented letter come back as
  // they went in. A blank inside the name is not dropped, which leaves "GOES 17" an Other.
  const std::vector<Case> cases = {
      {"G16", K::G16, "G16"},
      {"goes16", K::G16, "G16"},
      {"GOES-16", K::G16, "G16"},
      {"  goes-17 \t", K::G17, "G17"},
      {"\xE2\x80\x83g18\xC2\xA0", K::G18, "G18"},  // Unicode blanks trimmed
      {"Goes-19", K::G19, "G19"},
      {"GOES 17", K::Other, "GOES 17"},
      {"", K::Other, ""},
      {"goes-east", K::Other, "GOES-EAST"},
      {"NOAA-GOES16", K::Other, "NOAA-GOES16"},
      {"g\xC3\xA9", K::Other, "G\xC3\xA9"},
      {"G20", K::Other, "G20"},
  };
  for (const Case& c : cases) {
    const GoesSatellite s = GoesSatellite::parse(c.input);
    EXPECT_EQ(s.kind(), c.kind) << c.input;
    EXPECT_EQ(s.as_str(), c.text) << c.input;
  }
  // Equality works on the parsed value, not on the spelling. Two Others are equal when their
  // normalized texts are.
  EXPECT_EQ(GoesSatellite::parse("g16"), GoesSatellite::parse("GOES-16"));
  EXPECT_EQ(GoesSatellite::parse("x"), GoesSatellite::parse(" X "));
  EXPECT_NE(GoesSatellite::parse("x"), GoesSatellite::parse("y"));
  // The bucket spelling stays an Other here, although bucket_for_satellite sends both inputs to
  // the same bucket.
  EXPECT_NE(GoesSatellite::parse("G16"), GoesSatellite::parse("NOAA-GOES16"));
}

TEST(GoesTimestamp, ReadsEachField) {
  // After the letter come four digits of year, three of day of year, two each of hour, minute and
  // second, and one of tenths. So 2023 365 12 34 56 7 is 31 December, 12:34:56.700.
  EXPECT_EQ(parse_goes_timestamp("s20233651234567"), at(2023, 12, 31, 12, 34, 56, 700));
  EXPECT_EQ(parse_goes_timestamp("e20240010000000"), at(2024, 1, 1, 0, 0, 0));
  // 2024 is a leap year, so its day 366 is 31 December. The last 9 is nine tenths, hence 900 ms
  // and not 999.
  EXPECT_EQ(parse_goes_timestamp("c20243662359599"), at(2024, 12, 31, 23, 59, 59, 900));
  // Bytes after the fourteenth are ignored, a cut character among them.
  EXPECT_EQ(parse_goes_timestamp("c20240010000000.NC"), at(2024, 1, 1, 0, 0, 0));
  EXPECT_EQ(parse_goes_timestamp("s20240010000000\xC3"), at(2024, 1, 1, 0, 0, 0));
  // Unsigned fields may carry a "+".
  EXPECT_EQ(parse_goes_timestamp("s2024+01+1+1+10"), at(2024, 1, 1, 1, 1, 1));
  // 1678 and 2261 are the outermost years accepted. The refusal table below turns away day 001 of
  // 1677 and of 2262.
  EXPECT_EQ(parse_goes_timestamp("s16780010000000"), at(1678, 1, 1, 0, 0, 0));
  EXPECT_EQ(parse_goes_timestamp("s22613652359599"), at(2261, 12, 31, 23, 59, 59, 900));
}

TEST(GoesTimestamp, RefusesByTheFirstFailingRule) {
  // The checks run in the order prefix, length, number fields, date, clock, and the first to fail
  // words the message. A sign shows the difference between fields: "-202" reads as a year and
  // fails as a date, while "-01" as a day of year is already a bad component. The row with the
  // accented letter is written as two literals because a hex escape would swallow the digits after
  // it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "GOES timestamp missing prefix: "},
      {"x20240010000000", "GOES timestamp missing prefix: x20240010000000"},
      {"S20240010000000", "GOES timestamp missing prefix: S20240010000000"},
      {"s2024001000000", "GOES timestamp too short: s2024001000000"},
      {"s", "GOES timestamp too short: s"},
      {"s2o240010000000", "invalid GOES timestamp component in s2o240010000000"},
      {"s202400100000x0", "invalid GOES timestamp component in s202400100000x0"},
      {"s2024001000000+", "invalid GOES timestamp component in s2024001000000+"},
      {"s2024-010000000", "invalid GOES timestamp component in s2024-010000000"},
      {"s2024\xC3\xA9"
       "10000000",
       "invalid GOES timestamp component in s2024\xC3\xA9"
       "10000000"},
      {"s20233660000000", "invalid GOES day-of-year timestamp: s20233660000000"},
      {"s20240000000000", "invalid GOES day-of-year timestamp: s20240000000000"},
      {"s-2020010000000", "invalid GOES day-of-year timestamp: s-2020010000000"},
      {"s+2020010000000", "invalid GOES day-of-year timestamp: s+2020010000000"},
      {"s16770010000000", "invalid GOES day-of-year timestamp: s16770010000000"},
      {"s22620010000000", "invalid GOES day-of-year timestamp: s22620010000000"},
      {"s99993650000000", "invalid GOES day-of-year timestamp: s99993650000000"},
      {"s20240012400000", "invalid GOES timestamp clock: s20240012400000"},
      {"s20240010060000", "invalid GOES timestamp clock: s20240010060000"},
      {"s20240010000600", "invalid GOES timestamp clock: s20240010000600"},
  };
  for (const auto& [token, message] : cases) {
    // The assertion ends the test if a token is accepted, so error() is read from refusals alone.
    auto t = parse_goes_timestamp(token);
    ASSERT_FALSE(t.has_value()) << token;
    EXPECT_EQ(t.error(), message);
  }
}

TEST(ProductModeChannel, SplitsAtTheLastDashM) {
  using P = ProductModeChannel;
  // A number that does not parse or exceeds 255 empties its own field and leaves the others:
  // M300C14 loses the mode but keeps channel 14, and M6C256 keeps mode 6. The tail is split at its
  // first C, so M6C1C has mode 6 and the unreadable channel "1C". Without a "-M" the whole token
  // is the product, a trailing dash included.
  const std::vector<std::pair<std::string, P>> cases = {
      {"ABI-L2-DMWF-M6C14", {"ABI-L2-DMWF", 6, 14}},
      {"ABI-L2-DMWF-M6", {"ABI-L2-DMWF", 6, std::nullopt}},
      {"ABI-L2-DMWF", {"ABI-L2-DMWF", std::nullopt, std::nullopt}},
      {"ABI-L2-DMWF-", {"ABI-L2-DMWF-", std::nullopt, std::nullopt}},
      {"ABI-L2-DMWF-M300C14", {"ABI-L2-DMWF", std::nullopt, 14}},
      {"ABI-L2-DMWF-M6C256", {"ABI-L2-DMWF", 6, std::nullopt}},
      {"ABI-L2-DMWF-M+6C+02", {"ABI-L2-DMWF", 6, 2}},
      {"ABI-L2-DMWF-MC", {"ABI-L2-DMWF", std::nullopt, std::nullopt}},
      {"ABI-L2-DMWF-M6C1C", {"ABI-L2-DMWF", 6, std::nullopt}},
      {"-M1", {"", 1, std::nullopt}},
      {"", {"", std::nullopt, std::nullopt}},
  };
  for (const auto& [token, want] : cases)
    EXPECT_EQ(parse_product_mode_channel(token), want) << token;
}

TEST(GoesAbiFilename, ReadsAFullName) {
  // The folders and the ".nc" are dropped, then the stem is split at underscores into OR, product
  // token, satellite, start, end and creation time.
  auto name = GoesAbiFilename::parse(
      "ABI-L2-DMWF/2024/001/00/"
      "OR_ABI-L2-DMWF-M6C14_G16_s20240010000207_e20240010009515_c20240010025301.nc");
  ASSERT_TRUE(name.has_value()) << name.error().message;
  EXPECT_EQ(name->product, "ABI-L2-DMWF");
  EXPECT_EQ(name->mode, 6);
  EXPECT_EQ(name->channel, 14);
  EXPECT_EQ(name->satellite, GoesSatellite::parse("G16"));
  // The digits 2024 001 00 00 20 7 give 00:00:20.700. The end token reads 00 09 51 5 in the same
  // way.
  EXPECT_EQ(name->scan_start, at(2024, 1, 1, 0, 0, 20, 700));
  EXPECT_EQ(name->scan_end, at(2024, 1, 1, 0, 9, 51, 500));
  EXPECT_EQ(name->created, at(2024, 1, 1, 0, 25, 30, 100));
}

TEST(GoesAbiFilename, ToleratesWhatTheRulesAllow) {
  // ".NC" stays in the stem and rides after the creation token's 14 bytes;
  // letters are not matched to their field; extra fields are ignored;
  // trailing separators and "." components do not count.
  for (std::string path : {
           "OR_P-M6C2_G17_s20240010000000_e20240010000000_c20240010000000.NC",
           "OR_P-M6C2_G17_c20240010000000_s20240010000000_e20240010000000",
           "OR_P-M6C2_G17_s20240010000000_e20240010000000_c20240010000000_x_y.nc",
           "/d/OR_P-M6C2_G17_s20240010000000_e20240010000000_c20240010000000.nc//",
           "d/OR_P-M6C2_G17_s20240010000000_e20240010000000_c20240010000000.nc/.",
       }) {
    auto name = GoesAbiFilename::parse(path);
    ASSERT_TRUE(name.has_value()) << path << ": " << name.error().message;
    // Channel and satellite sit in fixed fields ahead of the times, so these two values show that
    // folders, trailing separators and extra fields have not shifted the split.
    EXPECT_EQ(name->channel, 2);
    EXPECT_EQ(name->satellite.as_str(), "G17");
  }
}

TEST(GoesAbiFilename, NamesTheFirstFault) {
  // All the fields must be present before a timestamp is read: "OR_P_G16_x_y" is reported for its
  // missing creation time, not for the bad "x". The times are then read in the order start, end,
  // created. An empty field counts as present, so "OR___" has an empty product, satellite and
  // start and lacks just the end. A path with no final name gets the same message as one with
  // invalid bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "GOES filename is not valid UTF-8"},
      {"/", "GOES filename is not valid UTF-8"},
      {"a/..", "GOES filename is not valid UTF-8"},
      {".", "GOES filename is not valid UTF-8"},
      {"d/OR_\xFF_G16", "GOES filename is not valid UTF-8"},
      {"XR_P_G16_s_e_c", "GOES filename missing OR product prefix: XR_P_G16_s_e_c"},
      {"OR.nc", "GOES filename missing product id: OR"},
      {"OR", "GOES filename missing product id: OR"},
      {"ORP_G16", "GOES filename missing OR product prefix: ORP_G16"},
      {"OR_P", "GOES filename missing satellite id: OR_P"},
      {"OR_P_G16.nc", "GOES filename missing start time: OR_P_G16"},
      {"OR_P_G16_s20240010000000", "GOES filename missing end time: OR_P_G16_s20240010000000"},
      {"OR_P_G16_x_y", "GOES filename missing created time: OR_P_G16_x_y"},
      {"OR___", "GOES filename missing end time: OR___"},
      {"OR_P_G16_x_y_z", "GOES timestamp missing prefix: x"},
      {"OR_P_G16_s20240010000000_e2024_c", "GOES timestamp too short: e2024"},
      {"OR_P_G16_s20240010000000_e20240010000000_c20233660000000",
       "invalid GOES day-of-year timestamp: c20233660000000"},
      {"OR_P_G16_s20240012400000_e2_c", "invalid GOES timestamp clock: s20240012400000"},
  };
  for (const auto& [path, message] : cases) {
    auto name = GoesAbiFilename::parse(path);
    ASSERT_FALSE(name.has_value()) << path;
    EXPECT_EQ(name.error().message, message) << path;
  }
}

TEST(GoesParseError, PrintsItsTextAndADebugForm) {
  const GoesParseError e{"GOES filename missing product id: a\"b"};
  EXPECT_EQ(e.what(), "GOES filename missing product id: a\"b");
  // The debug form wraps the message in quotes and escapes the quote inside it, whereas what()
  // gives the text unchanged.
  EXPECT_EQ(e.debug(), "GoesParseError(\"GOES filename missing product id: a\\\"b\")");
  EXPECT_EQ(e.to_error().message, e.message);
}

TEST(BucketForSatellite, MapsSpellingsAndRefusesTheRest) {
  // Besides the known satellites, a name that starts with noaagoes, with or without dashes and in
  // either case, is rewritten to "noaa-goes" plus its tail. The tail need not be a known
  // satellite: "noaagoes7x" and even an empty tail are accepted.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"G16", "noaa-goes16"},         {" goes-17 ", "noaa-goes17"},
      {"GOES18", "noaa-goes18"},      {"g19", "noaa-goes19"},
      {"noaa-goes16", "noaa-goes16"}, {"NOAA-GOES-16", "noaa-goes16"},
      {"NOAA-GOES16", "noaa-goes16"}, {"noaagoes", "noaa-goes"},
      {"noaagoes7x", "noaa-goes7x"},
  };
  for (const auto& [input, bucket] : good) {
    EXPECT_EQ(sl_sat::s3::bucket_for_satellite(input), bucket) << input;
  }
  // The tail ends up in a URL and in a cache path, so dots, slashes, underscores and non-ASCII
  // bytes are refused. The last row would make a name of 9 + 60 = 69 characters, past the 63 that
  // S3 allows for a bucket.
  for (const std::string& input : std::vector<std::string>{
           "goes-east", "GOES-EAST", "", "G20", "noaagoes/../x", "noaagoes..x", "noaagoes.",
           "noaagoes_x", "noaa-goes\xC3\xA9", "noaagoes" + std::string(60, 'a')}) {
    auto bucket = sl_sat::s3::bucket_for_satellite(input);
    ASSERT_FALSE(bucket.has_value()) << input;
    // The message repeats the input as given, before any trimming or change of case.
    EXPECT_EQ(bucket.error().message, "unsupported GOES satellite: " + input);
  }
}

TEST(GoesHourPrefix, FoldsTheMesoscaleSectorsAndWritesTheHour) {
  const Instant t = at(2023, 12, 31, 12, 34, 56, 700);
  // A final M1 or M2 loses its digit, since both sectors share one folder, and the letters keep
  // their case. M3 is left alone. Minutes and smaller units of the instant have no effect on the
  // folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABI-L2-DMWF", "ABI-L2-DMWF/2023/365/12/"},
      {" ABI-L2-DMWM1 ", "ABI-L2-DMWM/2023/365/12/"},
      {"ABI-L2-DMWM2", "ABI-L2-DMWM/2023/365/12/"},
      {"abi-l2-dmwm2", "abi-l2-dmwm/2023/365/12/"},
      {"abi-l2-dmwm1", "abi-l2-dmwm/2023/365/12/"},
      {"ABI-L2-DMWM3", "ABI-L2-DMWM3/2023/365/12/"},
      {"M1", "M/2023/365/12/"},
      {"M", "M/2023/365/12/"},
  };
  for (const auto& [product, prefix] : cases) {
    EXPECT_EQ(sl_sat::s3::goes_hour_prefix(product, t), prefix) << product;
  }
  // 29 February is day 31 + 29 = 60, padded to three digits.
  EXPECT_EQ(sl_sat::s3::goes_hour_prefix("P", at(2024, 2, 29, 0, 0, 0)), "P/2024/060/00/");
  // The hour is cut, not rounded: 09:59:59 still belongs to folder 09.
  EXPECT_EQ(sl_sat::s3::goes_hour_prefix("P", at(1999, 1, 1, 9, 59, 59)), "P/1999/001/09/");
}
