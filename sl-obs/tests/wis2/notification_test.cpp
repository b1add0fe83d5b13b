// WIS2 notifications: the strict JSON read, the fields kept, topic parts
// and the archive's file names.

#include "sl_obs/wis2/notification.hpp"

#include <gtest/gtest.h>

#include "sl_testing/support.hpp"

namespace {

using namespace sl_obs::wis2;

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(Wis2Notification, ReadsOneJsonValueOnly) {
  EXPECT_TRUE(read_json(" \t\r\n{\"a\": 1}\n"));
  EXPECT_TRUE(read_json("7"));
  EXPECT_TRUE(read_json("[1, 2]"));
  EXPECT_TRUE(read_json(nested(127)));
  EXPECT_TRUE(read_json("[\"[[[[\"]"));  // brackets inside strings do not nest
  for (const std::string& bad :
       {std::string("plain text"), std::string(""), std::string("{} {}"),
        std::string("\xEF\xBB\xBF{}"), std::string("\f{}"), std::string("{\"a\":\"\xFF\"}"),
        nested(128), nested(100000), std::string("{\"a\": 1")}) {
    EXPECT_FALSE(read_json(bad)) << bad.substr(0, 20);
  }
}

TEST(Wis2Notification, TheRealExamples) {
  auto synop = read_json(sl_testing::slurp(sl_testing::sample("wis2/notification-synop.json")));
  ASSERT_TRUE(synop);
  const NotificationFields s = fields_of(*synop);
  EXPECT_EQ(s.id, "WIGOS_0-454-2-AWSCHIKANGAWA_20221109T135500");
  EXPECT_EQ(s.pubtime, "2023-02-17T12:35:27Z");
  EXPECT_FALSE(s.datetime);
  EXPECT_EQ(s.integrity_method, "sha512");
  EXPECT_EQ(s.type, "application/bufr");
  EXPECT_TRUE(s.href->ends_with("/WIGOS_0-454-2-AWSCHIKANGAWA_20221109T135500.bufr4"));
  EXPECT_TRUE(s.data_id->starts_with("origin/a/wis2/mwi/"));

  auto feature = read_json(sl_testing::slurp(sl_testing::sample("wis2/notification-feature.json")));
  ASSERT_TRUE(feature);
  const NotificationFields f = fields_of(*feature);
  EXPECT_EQ(f.datetime, "2022-03-20T04:45:00Z");
  EXPECT_EQ(f.pubtime, "2022-03-20T04:50:18.314854383Z");
  EXPECT_EQ(f.integrity_value, "A2KNxvks...S8qfSCw==");
}

TEST(Wis2Notification, LookupsAndTheLinkRule) {
  using O = std::optional<std::string>;
  const O none;
  struct Case {
    const char* json;
    O id, datetime, method, href, type;
  };
  const std::vector<Case> cases = {
      {"42", none, none, none, none, none},
      {"{\"id\": 5, \"properties\": \"x\"}", none, none, none, none, none},
      {"{\"id\": \"\", \"properties\": {\"datetime\": null, \"start_datetime\": \"s\"}}", "", none,
       none, none, none},
      {"{\"properties\": {\"start_datetime\": \"s\", \"integrity\": {\"method\": \"m\"}}}", none,
       "s", "m", none, none},
      {"{\"properties\": {\"datetime\": \"d\", \"start_datetime\": \"s\"}}", none, "d", none, none,
       none},
      {"{\"links\": [{\"rel\": \"alternate\", \"href\": \"h1\"}]}", none, none, none, "h1", none},
      {"{\"links\": [7, {\"rel\": \"canonical\", \"href\": \"h2\", \"type\": \"t\"}]}", none, none,
       none, "h2", "t"},
      {"{\"links\": [7, {\"rel\": \"Canonical\", \"href\": \"h3\"}]}", none, none, none, none,
       none},
      {"{\"links\": []}", none, none, none, none, none},
      {"{\"links\": {\"href\": \"h\"}}", none, none, none, none, none},
  };
  for (const Case& c : cases) {
    auto value = read_json(c.json);
    ASSERT_TRUE(value) << c.json;
    const NotificationFields got = fields_of(*value);
    EXPECT_EQ(got.id, c.id) << c.json;
    EXPECT_EQ(got.datetime, c.datetime) << c.json;
    EXPECT_EQ(got.integrity_method, c.method) << c.json;
    EXPECT_EQ(got.href, c.href) << c.json;
    EXPECT_EQ(got.type, c.type) << c.json;
  }
}

TEST(Wis2Notification, FirstInstantOfATimeOrInterval) {
  using sl_nexrad::s3::civil_utc;
  EXPECT_EQ(first_instant("2024-05-20T12:00:00Z/2024-05-20T13:00:00Z"), civil_utc(2024, 5, 20, 12));
  EXPECT_EQ(first_instant(" 2024-05-20T12:00:00Z "), civil_utc(2024, 5, 20, 12));
  EXPECT_FALSE(first_instant("2024-05-20T12:00:01.5Z"));
  EXPECT_FALSE(first_instant("/2024-05-20T12:00:00Z"));
}

TEST(Wis2Notification, Sanitise) {
  EXPECT_EQ(sanitise("a/b c"), "a_b_c");
  EXPECT_EQ(sanitise(""), "unnamed");
  EXPECT_EQ(sanitise("Aé-1.x?y=z&w"), "A_-1.x_y_z_w");
  EXPECT_EQ(sanitise(std::string(200, 'q')), std::string(180, 'q'));
  EXPECT_EQ(sanitise("\xF0\x9F\x98\x80"), "_");
}

TEST(Wis2Notification, TopicCentreAndSuffix) {
  const std::string c300(300, 'c');
  struct Case {
    std::string topic, centre, suffix;
  };
  const std::vector<Case> cases = {
      {"cache/a/wis2", "unknown", ""},
      {"cache/a/wis2/xy-met", "xy-met", ""},
      {"cache/a/wis2/xy.met/data/core/weather/surface-based-observations", "xy.met", ""},
      {"cache/a/wis2/xy-met/data/core/weather/surface-based-observations/synop", "xy-met", "synop"},
      {"cache/a/wis2/x/d/c/w/s/temp//x", "x", "temp//x"},
      {"cache/a/wis2/./d", "unknown", ""},
      {"cache/a/wis2/../d", "unknown", ""},
      {"cache/a/wis2//d", "unknown", ""},
      {"cache/a/wis2/a b/d", "unknown", ""},
      {"/cache/a/wis2/d", "wis2", ""},
      {"cache/a/wis2/" + c300, "unknown", ""},
      {"cache/a/wis2/" + std::string(180, 'c'), std::string(180, 'c'), ""},
  };
  for (const Case& c : cases) {
    const TopicParts parts = topic_parts(c.topic);
    EXPECT_EQ(parts.centre, c.centre) << c.topic;
    EXPECT_EQ(parts.suffix, c.suffix) << c.topic;
  }
}

TEST(Wis2Notification, PayloadName) {
  EXPECT_EQ(payload_name("https://h/a/b.bufr4", "d"), "b.bufr4");
  EXPECT_EQ(payload_name("https://h/a/b/", "d"), "b");
  EXPECT_EQ(payload_name("https://h/a/./", "d"), "a");
  EXPECT_EQ(payload_name("https://h/a/..", "d"), "d");
  EXPECT_EQ(payload_name(".", "d"), "d");
  EXPECT_EQ(payload_name("/", ""), "");
  EXPECT_EQ(payload_name("https://h/get?f=a/b.bufr", "d"), "b.bufr");
  EXPECT_EQ(payload_name("https://h/get?f=x", "d"), "get?f=x");
  // The userinfo never reaches a file name.
  EXPECT_EQ(payload_name("https://user:secret@host", "d"), "host");
}

}  // namespace
