/*
 * Checks how time texts become UTC instants and are written back, then the SHA-256 helpers. The
 * time readers accept different grammars but refuse years outside a common span, and a bad text
 * gives an error or no value. Many expected instants are built through civil_utc, so a fault there
 * would show in several tests at once.
 */
#include "sl_nexrad/time.hpp"

#include <gtest/gtest.h>

#include "sl_nexrad/digest.hpp"

using namespace sl_nexrad::s3;
using namespace std::chrono;

namespace {
// Dereferences the result unchecked, so pass only real dates inside the supported years.
Instant at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return *civil_utc(y, mo, d, h, mi, s);
}
}  // namespace

TEST(ParseTime, ThreeFormsGiveOneInstant) {
  Instant want = at(2023, 5, 20, 20, 0, 0);
  for (const char* text : {"2023-05-20T20:00:00Z", "2023-05-20T20:00:00", "20230520T200000",
                           "  2023-05-20T20:00:00Z\n", "\t20230520T200000 "}) {
    auto t = parse_time(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, want) << text;
  }
}

TEST(ParseTime, RefusalsQuoteTheTextAsGiven) {
  // The text is quoted untrimmed, as the row with a leading blank shows. The years 1000 and 9999
  // are well formed but lie outside the span of an instant, and they get the same message as a bad
  // format.
  for (const char* text :
       {"2023-05-20T20:00:00+01:00", "2023-05-20", " 2023-02-30T00:00:00Z", "2023-05-20 20:00:00",
        "", "20230520T2000", "1000-01-01T00:00:00", "9999-12-31T23:59:59Z"}) {
    auto t = parse_time(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().message, "unparseable time \"" + std::string(text) +
                                     "\": expected 2023-05-20T20:00:00Z or 20230520T200000");
  }
  EXPECT_EQ(parse_time("a\"b").error().message,
            "unparseable time \"a\\\"b\": expected 2023-05-20T20:00:00Z or 20230520T200000");
}

TEST(CivilUtc, MonthAndDayOutsideTheirRangeAreNoDate) {
  // 257 is 1 modulo 256, so it would pass as January if the number were cut to 8 bits before the
  // range check.
  for (unsigned month : {0u, 13u, 257u}) EXPECT_FALSE(civil_utc(2024, month, 1)) << month;
  for (unsigned day : {0u, 32u, 257u}) EXPECT_FALSE(civil_utc(2024, 1, day)) << day;
  EXPECT_EQ(civil_utc(2024, 12, 31), Instant{sys_days{2024y / 12 / 31}});
}

TEST(HttpDate, WeekdayAndZoneMustFit) {
  EXPECT_EQ(parse_http_date("  Tue, 20 Aug 2019 06:57:18 GMT \r\n"), at(2019, 8, 20, 6, 57, 18));
  EXPECT_EQ(parse_http_date("Wed, 01 Aug 2018 15:27:41 GMT"), at(2018, 8, 1, 15, 27, 41));
  // 20 August 2019 was a Tuesday, so the name is checked against the date and not just for being a
  // weekday.
  EXPECT_FALSE(parse_http_date("Mon, 20 Aug 2019 06:57:18 GMT"));  // weekday wrong
  EXPECT_FALSE(parse_http_date("Tue, 20 Aug 2019 06:57:18 UTC"));
  EXPECT_FALSE(parse_http_date("Thu, 30 Feb 2019 06:57:18 GMT"));
  EXPECT_FALSE(parse_http_date("Tue, 20 Aug 2019 06:57:18"));
  EXPECT_FALSE(parse_http_date(""));
}

TEST(S3Timestamp, FractionDigits) {
  Instant base = at(2024, 1, 2, 3, 4, 5);
  EXPECT_EQ(parse_s3_timestamp("2024-01-02T03:04:05Z"), base);
  EXPECT_EQ(parse_s3_timestamp("2024-01-02T03:04:05.123Z"), base + milliseconds{123});
  EXPECT_EQ(parse_s3_timestamp("2024-01-02T03:04:05.123456789Z"), base + nanoseconds{123456789});
  // Digits past the ninth are dropped, not rounded: rounding would give 123456790 nanoseconds.
  EXPECT_EQ(parse_s3_timestamp(" 2024-01-02T03:04:05.123456789999Z "),
            base + nanoseconds{123456789});
  EXPECT_FALSE(parse_s3_timestamp("2024-01-02T03:04:05.000"));
  EXPECT_FALSE(parse_s3_timestamp("2024-01-02T03:04:05.Z"));
  EXPECT_FALSE(parse_s3_timestamp("2024-13-02T03:04:05Z"));
}

// Years outside the span of a nanosecond instant are refused by every reader
// (found by fuzz_time: "0000-01-01T00:00:00Z" overflowed the conversion).
TEST(Instants, YearsOutsideTheNanosecondSpanAreRefused) {
  EXPECT_FALSE(parse_time("0000-01-01T00:00:00Z"));
  EXPECT_FALSE(parse_http_date("Sat, 01 Jan 0000 00:00:00 GMT"));
  EXPECT_FALSE(parse_s3_timestamp("0000-01-01T00:00:00Z"));
  // The limit is by whole years. A signed 64-bit nanosecond count from 1970 reaches into April
  // 2262, yet this January date is refused; 2261 is the last year accepted below, and 1678 is the
  // earliest tried.
  EXPECT_FALSE(parse_s3_timestamp("2262-01-01T00:00:00Z"));
  EXPECT_EQ(format_utc(*parse_s3_timestamp("2261-12-31T23:59:59.999999999Z")),
            "2261-12-31T23:59:59");
  EXPECT_EQ(format_utc(*parse_time("1678-01-01T00:00:00")), "1678-01-01T00:00:00");
}

TEST(FormatUtc, DropsTheFraction) {
  Instant t = at(2023, 5, 20, 20, 0, 0) + milliseconds{999};
  EXPECT_EQ(format_utc(t), "2023-05-20T20:00:00");
  EXPECT_EQ(format_utc(t, "Z"), "2023-05-20T20:00:00Z");
  EXPECT_EQ(format_utc(at(1999, 12, 31, 23, 59, 59)), "1999-12-31T23:59:59");
}

TEST(Digest, LowerCaseHex) {
  EXPECT_EQ(hex_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streamed;
  // Splitting "abc" across two updates must not change the digest, which depends on the bytes and
  // not on how they were divided.
  streamed.update("a");
  streamed.update("bc");
  EXPECT_EQ(streamed.hex_final(), hex_sha256("abc"));
}

TEST(Digest, HexFormCheck) {
  EXPECT_TRUE(is_hex_sha256(hex_sha256("abc")));
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_FALSE(is_hex_sha256(upper));
  EXPECT_FALSE(is_hex_sha256(hex_sha256("abc").substr(1)));
  EXPECT_FALSE(is_hex_sha256(hex_sha256("abc") + "0"));
  // 64 characters long with a comma in the last place, so the length check alone would let it
  // through.
  EXPECT_FALSE(is_hex_sha256("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a,"));
  EXPECT_FALSE(is_hex_sha256(""));
}
