/*
 * Tests how an AttributeValue converts to a double and which kind it reports for the list or text
 * it holds. Only numeric lists convert, and they do so by their first element.
 */
#include "dataloft/attribute.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace dataloft {
namespace {

TEST(AttributeValue, AsF64ByKind) {
  struct Case {
    AttributeValue value;
    std::optional<double> expected;
  };
  // Text gives nothing even when it spells a number. 9007199254740993 is 2^53 + 1, which no double
  // can hold, so it rounds to 9007199254740992; likewise the largest 64-bit value becomes 2^64.
  const Case cases[] = {
      {{std::vector<double>{}}, std::nullopt},
      {{std::string("12")}, std::nullopt},
      {{std::vector<std::string>{"3.5"}}, std::nullopt},
      {{std::vector<std::int8_t>{-1, 5}}, -1.0},
      {{std::vector<std::uint8_t>{255}}, 255.0},
      {{std::vector<std::int16_t>{-32768}}, -32768.0},
      {{std::vector<std::uint16_t>{65535}}, 65535.0},
      {{std::vector<std::int32_t>{-2147483647 - 1}}, -2147483648.0},
      {{std::vector<std::uint32_t>{4294967295u}}, 4294967295.0},
      {{std::vector<float>{0.1f}}, 0.100000001490116119384765625},
      {{std::vector<double>{-999.0}}, -999.0},
      {{std::vector<std::int64_t>{9007199254740993}}, 9007199254740992.0},
      {{std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}},
       18446744073709551616.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.as_f64(), c.expected) << static_cast<int>(c.value.kind());
  }
}

// The values are empty on purpose: the kind follows from the stored type, not from the contents.
TEST(AttributeValue, KindsFollowTheNetcdfTypeOrder) {
  EXPECT_EQ(AttributeValue{std::vector<std::int8_t>{}}.kind(), AttributeValue::Kind::I8);
  EXPECT_EQ(AttributeValue{std::string()}.kind(), AttributeValue::Kind::Text);
  EXPECT_EQ(AttributeValue{std::vector<float>{}}.kind(), AttributeValue::Kind::F32);
  EXPECT_EQ(AttributeValue{std::vector<std::uint64_t>{}}.kind(), AttributeValue::Kind::U64);
  EXPECT_EQ(AttributeValue{std::vector<std::string>{}}.kind(), AttributeValue::Kind::Strings);
}

}  // namespace
}  // namespace dataloft
