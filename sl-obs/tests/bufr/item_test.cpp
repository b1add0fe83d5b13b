#include "sl_obs/bufr/item.hpp"

#include <gtest/gtest.h>

#include <sstream>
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

TEST(BufrItem, ItemsStaySmall) {
  // The item ceiling bounds memory only while an item stays this small.
  EXPECT_LE(sizeof(Item), 32u);
  EXPECT_LE(sizeof(Value), 16u);
}

TEST(BufrItem, SharedTextReadsAsText) {
  for (std::string s : {std::string("AB"), std::string("1234567"), std::string("12345678"),
                        std::string(255, 'x'), std::string("A\0B", 3)}) {
    Text t{s};
    std::string copy(t.value);
    std::string assigned = t.value;
    std::string_view view = t.value;
    EXPECT_EQ(copy, s);
    EXPECT_EQ(assigned, s);
    EXPECT_EQ(view, s);
    EXPECT_TRUE(t.value == s);
    EXPECT_EQ(t.value.size(), s.size());
    Text other = t;
    EXPECT_EQ(other, t);
    EXPECT_EQ(std::string_view(other.value), s);
  }
  Text ab{"AB"};
  EXPECT_EQ("id-" + ab.value, "id-AB");
  EXPECT_EQ(ab.value + std::string("-1"), "AB-1");
  EXPECT_EQ(ab.value + ab.value, "ABAB");
  std::ostringstream printed;
  printed << ab.value;
  EXPECT_EQ(printed.str(), "AB");
  EXPECT_TRUE(ab.value == "AB");
  EXPECT_TRUE("AB" == ab.value);
  EXPECT_FALSE(ab.value == "ABC");
  EXPECT_NE(ab, Text{"AC"});
  EXPECT_TRUE(Text{}.value.empty());
}

TEST(BufrItem, SharedTextCopiesShareTheirBytes) {
  Text one{std::string(40, 'q')};
  Text two = one;
  EXPECT_EQ(one.value.data(), two.value.data());
  Text moved = std::move(two);
  EXPECT_EQ(moved.value.data(), one.value.data());
  one = Text{"short"};
  EXPECT_EQ(std::string(moved.value), std::string(40, 'q'));
  EXPECT_EQ(std::string(one.value), "short");
}

TEST(BufrItem, PathCopiesShareDeepLevels) {
  Path deep{1, 2, 3, 4, 5};
  Path copy = deep;
  deep.pop_back();
  deep.push_back(9);
  EXPECT_EQ(copy, (Path{1, 2, 3, 4, 5}));
  EXPECT_EQ(deep, (Path{1, 2, 3, 4, 9}));
  // Indices past what a level holds in place still read back whole.
  Path wide{70000, 1};
  EXPECT_EQ(wide[0], 70000u);
  EXPECT_EQ(wide.back(), 1u);
  EXPECT_NE(wide, (Path{4464, 1}));
  // A long chain is freed without deep recursion.
  Path chain;
  for (std::uint32_t i = 0; i < 200000; ++i) chain.push_back(i);
  EXPECT_EQ(chain.size(), 200000u);
  EXPECT_EQ(chain[199999], 199999u);
  Path shared = chain;
  chain = Path{};
  EXPECT_EQ(shared.front(), 0u);
}
