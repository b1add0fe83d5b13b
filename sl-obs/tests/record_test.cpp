#include "sl_obs/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>

namespace sl_obs::record {
namespace {

TEST(ObjectOf, KeepsTheMapsByteOrderAndValues) {
  const std::map<std::string, std::uint64_t> counts{{"b", 2}, {"A", 1}, {"a-b", 3}, {"a", 0}};
  const Json object = object_of(counts);
  EXPECT_EQ(object.dump(), R"({"A":1,"a":0,"a-b":3,"b":2})");
  EXPECT_EQ(object.at("a-b"), 3);
  EXPECT_EQ(object_of(std::map<std::string, int>{}).dump(), "{}");
}

TEST(ObjectOf, ManyKeysComeOutAscendingAndParseBack) {
  std::map<std::string, std::uint64_t> hours;
  for (std::uint64_t i = 0; i < 200'000; ++i) hours[std::to_string(1'000'000 + i)] = i;
  const std::string text = record_text(object_of(hours));
  // A std::map-backed value prints its keys sorted, so equal texts mean the
  // record's keys are ascending; parsing it back must give the same map.
  // (Parsing into an ordered_json would itself be quadratic.)
  const nlohmann::json sorted(hours);
  EXPECT_EQ(text, sorted.dump(2) + "\n");
  using Counts = std::map<std::string, std::uint64_t>;
  EXPECT_EQ(nlohmann::json::parse(text).get<Counts>(), hours);
}

TEST(NumberOrNull, NonFiniteIsNull) {
  EXPECT_EQ(number_or_null(1.5).dump(), "1.5");
  EXPECT_TRUE(number_or_null(NAN).is_null());
  EXPECT_TRUE(number_or_null(INFINITY).is_null());
}

}  // namespace
}  // namespace sl_obs::record
