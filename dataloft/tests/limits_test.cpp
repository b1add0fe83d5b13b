/*
 * Checks the size limits on arrays and the choice of a dimension's length. Both tables use an
 * empty message to mark a case that must pass; otherwise the exact error text is compared. A
 * middle test compares the error variants themselves, so their fields are fixed along with their
 * wording.
 */
#include "dataloft/limits.hpp"

#include <gtest/gtest.h>

namespace dataloft {
namespace {

TEST(CheckedArrayElements, LimitsInOrder) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::uint64_t elements;  // when it passes
    std::string message;     // empty when it passes
  };
  const std::uint64_t big = 25'000'000;
  // No dimensions give 1 element, the empty product. 8192 x 16384 is exactly the cap of
  // 134,217,728, and 9 x 14,913,081 is one more. 25,000,000 cubed is about 1.56e22, beyond 64
  // bits, and a trailing 0 does not rescue it. A dimension over the limit is refused even behind a
  // 0.
  const Case cases[] = {
      {{}, 1, ""},
      {{0, 7}, 0, ""},
      {{25'000'000}, 25'000'000, ""},
      {{25'000'001}, 0, "dimension v has length 25000001; supported maximum is 25000000"},
      {{8192, 16384}, 134'217'728, ""},
      {{9, 14'913'081}, 0, "array v has 134217729 elements; supported maximum is 134217728"},
      {{8192, 16385}, 0, "array v has 134225920 elements; supported maximum is 134217728"},
      {{big, big, big},
       0,
       "array shape for v overflows its element count: [25000000, 25000000, 25000000]"},
      {{big, big, big, 0},
       0,
       "array shape for v overflows its element count: [25000000, 25000000, 25000000, 0]"},
      {{30'000'000, 1}, 0, "dimension v has length 30000000; supported maximum is 25000000"},
      {{0, 30'000'000}, 0, "dimension v has length 30000000; supported maximum is 25000000"},
  };
  for (const Case& c : cases) {
    auto got = checked_array_elements("v", c.shape);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.elements);
    } else {
      ASSERT_FALSE(got) << c.message;
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST(CheckedArrayElements, VariantsCarryTheirFields) {
  auto limit = checked_array_elements("v", std::vector<std::uint64_t>{25'000'001});
  EXPECT_EQ(limit.error(), (Error{Error::DimensionLimit{"v", 25'000'001, 25'000'000}}));
  auto large = checked_array_elements("v", std::vector<std::uint64_t>{8192, 16385});
  EXPECT_EQ(large.error(), (Error{Error::ArrayTooLarge{"v", 134'225'920, 134'217'728}}));
  // Kept in a variable because the error must carry the whole shape, including the final 0.
  std::vector<std::uint64_t> shape{25'000'000, 25'000'000, 25'000'000, 0};
  auto overflow = checked_array_elements("v", shape);
  EXPECT_EQ(overflow.error(), (Error{Error::ArrayShapeOverflow{"v", shape}}));
}

TEST(ResolveDimensionLength, OverrideThenLimitThenUnresolved) {
  struct Case {
    ReaderDimension dim;
    DimensionOverrides overrides;
    std::uint64_t len;
    std::string message;  // empty when it resolves
  };
  // An override replaces the stored length, even a non-zero one (7 becomes 9), but applies by name
  // and must still pass the limit. Zero is a valid length for a fixed dimension; for an unlimited
  // one without an override it is an error.
  const Case cases[] = {
      {{"time", 0, true}, {}, 0, "unlimited dimension time has an unresolved zero length"},
      {{"time", 0, true}, {{"time", 12}}, 12, ""},
      {{"x", 0, false}, {}, 0, ""},
      {{"x", 7, false}, {{"x", 9}}, 9, ""},
      {{"x", 7, false}, {{"other", 9}}, 7, ""},
      {{"x", 25'000'000, false}, {}, 25'000'000, ""},
      {{"x", 25'000'001, false},
       {},
       0,
       "dimension x has length 25000001; supported maximum is 25000000"},
      {{"time", 0, true},
       {{"time", 30'000'000}},
       0,
       "dimension time has length 30000000; supported maximum is 25000000"},
  };
  for (const Case& c : cases) {
    auto got = resolve_dimension_length(c.dim, c.overrides);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.len);
    } else {
      ASSERT_FALSE(got) << c.message;
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace dataloft
