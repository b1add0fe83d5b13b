// Option parsing of sl_amv: the values it keeps (the refusals are case
// folders run against the real binary).

#include "options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Taking the vector by value lets the tests pass a braced list of words.
sl_amv::Result<sl_amv::Options> parse(std::vector<std::string> args) {
  return sl_amv::Options::parse(args);
}

}  // namespace

// Blanks around an item and empty items are dropped. A plus sign and leading zeros are accepted,
// duplicates stay, so "+9,007,7" gives 9, 7, 7, and a second --bands replaces the first.
TEST(AmvOptions, BandsAreTrimmedKeptInOrderAndReplaced) {
  auto o = parse({"--bands", " 7, ,8 "});
  ASSERT_TRUE(o.has_value()) << o.error().message;
  EXPECT_EQ(o->bands, (std::vector<std::uint8_t>{7, 8}));
  EXPECT_EQ(parse({"--bands", "+9,007,7"})->bands, (std::vector<std::uint8_t>{9, 7, 7}));
  EXPECT_EQ(parse({"--bands", "7", "--bands", "9"})->bands, (std::vector<std::uint8_t>{9}));
  EXPECT_EQ(parse({"--bands", "16,1"})->bands, (std::vector<std::uint8_t>{16, 1}));
}

// --files splits at commas, but --fetch-record takes its value whole, so "x, y.json" is one path.
// The word after --satellite is its value even when it looks like an option, which leaves start
// unset. The later " g16 " replaces it with its blanks kept.
TEST(AmvOptions, ListsAppendAndTextsReplace) {
  auto o = parse({"--files", "a.nc, b.nc", "--files", "c.nc", "--fetch-record", "x, y.json",
                  "--fetch-record", "z", "--satellite", "--start", "--satellite", " g16 ",
                  "--no-cache", "--no-thin", "--out", "o.csv"});
  ASSERT_TRUE(o.has_value()) << o.error().message;
  EXPECT_EQ(o->files, (std::vector<std::string>{"a.nc", "b.nc", "c.nc"}));
  EXPECT_EQ(o->fetch_records, (std::vector<std::string>{"x, y.json", "z"}));
  EXPECT_EQ(o->satellite, " g16 ");
  EXPECT_FALSE(o->start.has_value());
  EXPECT_TRUE(o->no_cache);
  EXPECT_TRUE(o->no_thin);
  EXPECT_EQ(o->out, "o.csv");
  EXPECT_FALSE(o->record.has_value());
}

// The comparisons are exact, at the smallest and largest positive doubles. 1.8e308 lies beyond the
// largest and is refused, not kept as infinity.
TEST(AmvOptions, NumbersAcceptEveryPositiveFiniteValue) {
  EXPECT_EQ(parse({"--thin-deg", "1e-3"})->thin_deg, 1e-3);
  EXPECT_EQ(parse({"--thin-layer-hpa", "4.9e-324"})->thin_layer_hpa,
            std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(parse({"--max-zenith-deg", "1.7976931348623157e308"})->max_zenith_deg,
            std::numeric_limits<double>::max());
  EXPECT_EQ(parse({"--thin-deg", "+.5", "--thin-deg", "2"})->thin_deg, 2.0);
  EXPECT_FALSE(parse({"--thin-deg", "1.8e308"}).has_value());
}
