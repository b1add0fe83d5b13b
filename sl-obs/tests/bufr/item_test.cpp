#include "sl_obs/bufr/item.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sl_obs::bufr;

TEST(BufrItem, TextValue) {
  struct Case {
    std::string bytes;
    Value value;
  };
  const Case cases[] = {
      {std::string("AB\0\0", 4), Text{"AB"}},
      {"\xFF\xFF\xFF\xFF", Missing{}},
      {"    ", Missing{}},
      {"", Missing{}},
      {"\xFF"
       "A",
       Text{"A"}},
      {" A\tB ", Text{"A B"}},
  };
  for (const Case& c : cases) EXPECT_EQ(text_value(c.bytes), c.value) << c.bytes;
}

TEST(BufrItem, DiagnosticText) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Number{5.0}, "Number(5.0)"},
      {Number{273.15}, "Number(273.15)"},
      {Number{1e16}, "Number(1e16)"},
      {Number{1.5e-5}, "Number(1.5e-5)"},
      {Number{0.0}, "Number(0.0)"},
      {Number{-101320.0}, "Number(-101320.0)"},
      {Number{0.0001}, "Number(0.0001)"},
      {Number{9999999999999998.0}, "Number(9999999999999998.0)"},
      {Code{3}, "Code(3)"},
      {Text{"A\"B"}, "Text(\"A\\\"B\")"},
      {Missing{}, "Missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnostic_text(c.value), c.text);
}

TEST(BufrItem, PathHoldsShortAndDeepPaths) {
  Path p;
  EXPECT_TRUE(p.empty());
  for (std::uint32_t i = 0; i < 7; ++i) p.push_back(10 + i);
  ASSERT_EQ(p.size(), 7u);
  EXPECT_EQ(p.front(), 10u);
  EXPECT_EQ(p[6], 16u);
  Path copy = p;
  for (int k = 0; k < 3; ++k) p.pop_back();
  EXPECT_EQ(p, (Path{10, 11, 12, 13}));
  p.push_back(99);
  EXPECT_EQ(p, (Path{10, 11, 12, 13, 99}));
  EXPECT_EQ(std::vector<std::uint32_t>(copy.begin(), copy.end()),
            (std::vector<std::uint32_t>{10, 11, 12, 13, 14, 15, 16}));
  while (!p.empty()) p.pop_back();
  EXPECT_EQ(p, Path{});
  EXPECT_NE(Path{1}, (Path{1, 0}));
}
