/*
 * Checks the text helpers: finding and replacing invalid UTF-8, trimming, quoting for messages,
 * strict number parsing and number formatting. The tests share no state, and several run a table
 * of inputs and expected results through one function. The number parsers return a value or a
 * named error, and the tests compare the error too, so which one an input gets is part of what
 * callers can rely on.
 */
#include "sl_nexrad/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace text = sl_nexrad::text;

TEST(Utf8, FaultsCarryLengthAndIndex) {
  struct Case {
    std::string bytes;
    std::string message;  // empty when valid
  };
  // The length counts the bytes that still formed a valid start: in "a\xE2\x82(" the two bytes
  // from index 1 do, and "(" breaks them. ED A0 80 counts one byte, since A0 may not follow ED.
  // Input that simply ends too early gets the other message, with no length.
  const Case cases[] = {
      {"plain ascii", ""},
      {"caf\xC3\xA9", ""},
      {"\xF0\x9F\x98\x80 emoji", ""},
      {"ab\xFFz", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xC3(", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"xyz\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    auto err = text::utf8_error(c.bytes);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.bytes;
    } else {
      ASSERT_TRUE(err) << c.message;
      EXPECT_EQ(err->message(), c.message);
    }
  }
}

TEST(Utf8, LossyReplacesEachBadSequenceOnce) {
  // FF and FE cannot start a character, so each gets its own U+FFFD, while the unfinished pair E2
  // 82 below gets one for both bytes.
  EXPECT_EQ(text::lossy_utf8("a\xFF\xFE"
                             "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(text::lossy_utf8("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(text::lossy_utf8("end\xF0\x9F"), "end\xEF\xBF\xBD");
  EXPECT_EQ(text::lossy_utf8("ok"), "ok");
}

TEST(Utf8, LossyWithinACapCountsTheReplacements) {
  struct Case {
    std::string_view bytes;
    std::size_t cap;
    std::optional<std::string_view> text;
  };
  // The cap applies to the output, not the input. "end\xF0\x9F" is 5 bytes but becomes 3 + 3 = 6,
  // so a cap of 6 accepts it and a cap of 5 gives no text rather than a shortened one.
  const Case cases[] = {
      {"a\xFF\xFE"
       "b",
       8,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"a\xFF\xFE"
       "b",
       7, std::nullopt},  // four bytes, eight once replaced
      {"end\xF0\x9F", 6, "end\xEF\xBF\xBD"},
      {"end\xF0\x9F", 5, std::nullopt},
      {"ok", 2, "ok"},
      {"ok", 1, std::nullopt},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    auto text = text::lossy_utf8_within(c.bytes, c.cap);
    ASSERT_EQ(text.has_value(), c.text.has_value()) << c.bytes << " " << c.cap;
    if (text) {
      EXPECT_EQ(*text, *c.text);
    }
  }
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("  a b \r\n"), "a b");
  EXPECT_EQ(text::trim("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(text::trim(" \t "), "");
  // An invalid byte is not white space, and it does not stop the blank after it from being
  // trimmed.
  EXPECT_EQ(text::trim("\xFF "), "\xFF");
}

TEST(Quoted, EscapesLikeMessagesShowThem) {
  EXPECT_EQ(text::quoted("plain"), "\"plain\"");
  EXPECT_EQ(text::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(text::quoted(" x\n\t\r"), "\" x\\n\\t\\r\"");
  EXPECT_EQ(text::quoted(std::string("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
  EXPECT_EQ(text::quoted("caf\xC3\xA9 it's"), "\"caf\xC3\xA9 it's\"");
  EXPECT_EQ(text::quoted_list({"a", "b c"}), "[\"a\", \"b c\"]");
  EXPECT_EQ(text::quoted_list({}), "[]");
}

TEST(Integers, StrictUnsignedAndSigned) {
  EXPECT_EQ(text::parse_u64("0").value(), 0u);
  EXPECT_EQ(text::parse_u64("+42").value(), 42u);
  EXPECT_EQ(text::parse_u64("18446744073709551615").value(), 18446744073709551615u);
  EXPECT_EQ(text::parse_u64("18446744073709551616").error(), text::kTooLarge);
  EXPECT_EQ(text::parse_u64("").error(), text::kEmptyInteger);
  EXPECT_EQ(text::parse_u64("+").error(), text::kInvalidDigit);
  EXPECT_EQ(text::parse_u64("-1").error(), text::kInvalidDigit);
  EXPECT_EQ(text::parse_u64(" 1").error(), text::kInvalidDigit);
  EXPECT_EQ(text::parse_u64("1x").error(), text::kInvalidDigit);
  EXPECT_EQ(text::parse_unsigned("256", 255).error(), text::kTooLarge);
  EXPECT_EQ(text::parse_unsigned("255", 255).value(), 255u);
  // This magnitude is one above the highest positive value, so the same digits without the minus
  // are refused as too large.
  EXPECT_EQ(text::parse_i64("-9223372036854775808").value(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(text::parse_i64("-9223372036854775809").error(), text::kTooSmall);
  EXPECT_EQ(text::parse_i64("9223372036854775808").error(), text::kTooLarge);
  EXPECT_EQ(text::parse_i64("-").error(), text::kInvalidDigit);
  EXPECT_EQ(text::parse_i64("-0").value(), 0);
  EXPECT_EQ(text::parse_signed("-129", -128, 127).error(), text::kTooSmall);
}

TEST(Floats, StrictGrammar) {
  struct Case {
    const char* word;
    double value;
  };
  // Out-of-range magnitudes are not errors: 1e400 becomes infinity and 1e-400 becomes 0. Digits on
  // one side of the point are enough.
  const Case good[] = {{"1", 1},
                       {"+1.5", 1.5},
                       {"-.5", -0.5},
                       {"5.", 5},
                       {"1e3", 1000},
                       {"2.5E-1", 0.25},
                       {"1e400", INFINITY},
                       {"-1e400", -INFINITY},
                       {"1e-400", 0},
                       {"inf", INFINITY},
                       {"-Infinity", -INFINITY},
                       {"0.1", 0.1}};
  for (const Case& c : good) {
    auto v = text::parse_f64(c.word);
    ASSERT_TRUE(v) << c.word;
    EXPECT_EQ(*v, c.value) << c.word;
  }
  EXPECT_TRUE(std::isnan(text::parse_f64("NaN").value()));
  EXPECT_EQ(text::parse_f64("").error(), text::kEmptyFloat);
  // strtod would accept " 1", "0x10" and "nan(1)", so this grammar is narrower than the C one.
  for (const char* bad : {".", "+", "1e", "1e+", "1..2", " 1", "1 ", "0x10", "nan(1)", "e5", "1f"})
    EXPECT_EQ(text::parse_f64(bad).error(), text::kInvalidFloat) << bad;
}

TEST(NumberForms, FixedRoundsTiesToEvenAndKeepsSign) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  // 0.125, 0.375 and 2.5 are exact in binary, so they are true ties and go to the even digit.
  // 100000.05 is not exact; its double lies slightly above, so it rounds up. A negative value that
  // rounds to zero keeps its minus, but NaN drops it.
  const Case cases[] = {
      {0.125, 2, "0.12"},     {0.375, 2, "0.38"},
      {2.5, 0, "2"},          {-0.000001, 5, "-0.00000"},
      {-0.0, 1, "-0.0"},      {12.345678, 5, "12.34568"},
      {1.0, 1, "1.0"},        {NAN, 5, "NaN"},
      {-NAN, 1, "NaN"},       {INFINITY, 5, "inf"},
      {-INFINITY, 1, "-inf"}, {100000.05, 1, "100000.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::fixed(c.value, c.decimals), c.text) << c.text;
}

TEST(NumberForms, ShortestIsPositional) {
  struct Case {
    double value;
    const char* text;
  };
  // 0.1 + 0.2 needs 17 digits to read back as the same double, 0.3 being a different one. Large
  // and small values are written out without an exponent.
  const Case cases[] = {
      {1.0, "1"},          {100.0, "100"},
      {0.25, "0.25"},      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
      {-2.5, "-2.5"},      {-0.0, "-0"},
      {NAN, "NaN"},        {-NAN, "NaN"},
      {INFINITY, "inf"},   {-INFINITY, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::shortest(c.value), c.text) << c.text;
}
