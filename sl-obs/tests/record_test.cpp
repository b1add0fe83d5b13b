#include "sl_obs/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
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
TEST(OrNull, ValueOrNull) {
  EXPECT_EQ(or_null(std::optional<std::string>("a")).dump(), R"("a")");
  EXPECT_EQ(or_null(std::optional<std::int64_t>(-3)).dump(), "-3");
  EXPECT_TRUE(or_null(std::optional<bool>()).is_null());
  const auto t = sl_nexrad::s3::civil_utc(2026, 8, 31, 12);
  ASSERT_TRUE(t);
  EXPECT_EQ(time_or_null(*t + std::chrono::milliseconds(999)).dump(), R"("2026-08-31T12:00:00")");
  EXPECT_TRUE(time_or_null(std::nullopt).is_null());
}

}  // namespace sl_obs::record
