/*
 * Checks how a subscribe record's JSON text becomes an index from payload file name to times,
 * digest and integrity flag. parse_archive_index is tested on whole records, while first_instant
 * and payload_key are tested alone, as the rules for reading a publication time and naming a
 * payload. Unusable notifications or members are dropped without failing the parse; only broken
 * JSON or a wrong schema is a fault. record_with and index_of wrap the building and parsing of the
 * text.
 */
#include "sl_obs/wis2/archive_index.hpp"

#include <gtest/gtest.h>

#include "sl_obs/wis2/first_instant.hpp"
#include "time_fixture.hpp"

namespace {

namespace wis2 = sl_obs::wis2;
using wis2::IndexEntry;
using wis2::IndexFault;
using wis2::Instant;

using obs_test::at;

// The argument is pasted in unchecked, so a case can pass malformed JSON or close the list and add
// further members. The final newline matters to the positions expected in Faults.
std::string record_with(std::string_view notifications) {
  return R"({"schema": "nimbo-obs.wis2-subscribe.v1", "broker": "x:8883", "notifications": )" +
         std::string(notifications) + "}\n";
}

// A failed parse is recorded with EXPECT and yields an empty index, since a fatal gtest assertion
// cannot be used in a function that returns a value.
wis2::ArchiveIndex index_of(std::string_view text) {
  auto index = wis2::parse_archive_index(text);
  EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().message);
  return index ? *index : wis2::ArchiveIndex{};
}

TEST(Wis2FirstInstant, SingleInstantOrIntervalStart) {
  struct Case {
    std::string_view text;
    std::optional<Instant> want;
  };
  // Only the part before the slash is read: "later" need not be a time, but an empty start gives
  // nothing even when a valid end follows. Surrounding spaces and the compact form without Z are
  // accepted.
  const Case cases[] = {
      {"2024-05-20T12:00:00Z", at(2024, 5, 20, 12)},
      {"2024-05-20T12:00:00Z/2024-05-20T13:00:00Z", at(2024, 5, 20, 12)},
      {" 20240520T120000 /later", at(2024, 5, 20, 12)},
      {"2024-05-20T12:00:01.5Z", std::nullopt},
      {"/2024-05-20T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wis2::first_instant(c.text), c.want) << c.text;
}

TEST(Wis2ArchiveIndex, PayloadKeyIsTheFileName) {
  // A trailing slash or "." is ignored when finding the last component. Where no ordinary name
  // ends the path, as in "/" or "dir/..", the whole text is the key.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/archive/payloads/IT/20240520T120000123456789-a.bufr", "20240520T120000123456789-a.bufr"},
      {"a.bufr", "a.bufr"},
      {"dir/a.bufr/", "a.bufr"},
      {"dir/a.bufr/.", "a.bufr"},
      {"", ""},
      {"/", "/"},
      {".", "."},
      {"dir/..", "dir/.."},
      {"../a", "a"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(wis2::payload_key(path), key) << path;
}

TEST(Wis2ArchiveIndex, EntriesFromNotifications) {
  const std::string digest(64, 'a');
  // Both a.bufr paths share a key despite their different directories. A payload path that is
  // null, absent or not a string gives no entry; in the last object the second value, 5, replaces
  // the usable first one. For types.bufr the path is good but the other members have wrong types,
  // so the entry stays with its defaults.
  const auto index = index_of(record_with(R"([
    {"payload_path": "/x/payloads/IT/a.bufr", "pubtime": "2024-05-20T12:00:00Z",
     "received": "2024-05-20T12:00:05", "payload_sha256": "first"},
    {"payload_path": "/y/payloads/FR/a.bufr", "pubtime": "2024-05-20T13:00:00Z/2024-05-20T14:00:00Z",
     "received": "2024-05-20T13:00:09Z", "payload_sha256": ")" +
                                          digest + R"(", "integrity_verified": false},
    {"payload_path": "/x/payloads/IT/frac.bufr", "pubtime": "2024-05-20T12:00:01.5Z",
     "received": "not a time", "payload_sha256": "NOT HEX", "integrity_verified": true},
    {"payload_path": "/x/payloads/IT/types.bufr", "pubtime": 7, "received": null,
     "payload_sha256": ["a"], "integrity_verified": "false",
     "extra": {"nested": [1, 2, {"deep": true}]}},
    {"payload_path": null, "pubtime": "2024-05-20T12:00:00Z"},
    {"pubtime": "2024-05-20T12:00:00Z"},
    "not an object",
    {"payload_path": "/x/payloads/IT/twice.bufr", "payload_path": 5}
  ])"));
  const wis2::ArchiveIndex want = {
      // The later notification of a name wins: its interval's first instant,
      // its receipt time and its digest.
      {"a.bufr", IndexEntry{at(2024, 5, 20, 13), at(2024, 5, 20, 13, 0, 9), digest, false}},
      // A fraction of a second reads under neither rule; a bad receipt time
      // does not fall back to the publication time; the digest is kept as
      // written (the table command decides whether it counts).
      // "integrity_verified" only as a boolean.
      {"frac.bufr", IndexEntry{std::nullopt, std::nullopt, "NOT HEX", true}},
      {"types.bufr", IndexEntry{}},
  };
  EXPECT_EQ(index, want);
}

// A missing or wrongly typed list means no notifications, not a fault, and the schema may come
// after it.
TEST(Wis2ArchiveIndex, NotificationsAbsentOrNotAList) {
  for (std::string_view text :
       {R"({"schema": "nimbo-obs.wis2-subscribe.v1"})",
        R"({"notifications": {"a": 1}, "schema": "nimbo-obs.wis2-subscribe.v1"})",
        R"({"schema": "nimbo-obs.wis2-subscribe.v1", "notifications": null})"}) {
    EXPECT_TRUE(index_of(text).empty()) << text;
  }
  // A later "notifications" member replaces the earlier list, as in a JSON value.
  auto later = index_of(record_with(R"([{"payload_path": "a.bufr"}], "notifications": [])"));
  // The argument closes the first list and adds a second member, so merging the two would leave
  // a.bufr in the index.
  EXPECT_TRUE(later.empty());
}

TEST(Wis2ArchiveIndex, Faults) {
  struct Case {
    std::string_view name;
    std::string text;
    IndexFault want;
  };
  const Case cases[] = {
      {"trailing text",
       record_with("[]") + "x",
       {IndexFault::NotJson, "trailing characters at line 2 column 1"}},
      {"truncated",
       R"({"schema": "nimbo-obs.wis2-subscribe.v1", "notifications": [)",
       {IndexFault::NotJson, "EOF while parsing a list at line 1 column 61"}},
      {"bad inside a notification",
       record_with(R"([{"payload_path": "a", "x": tru}])"),
       {IndexFault::NotJson, "expected ident at line 1 column 108"}},
      {"empty", "", {IndexFault::NotJson, "EOF while parsing a value at line 1 column 1"}},
      {"no schema", R"({"notifications": []})", {IndexFault::WrongSchema, ""}},
      {"schema not a text", R"({"schema": 1})", {IndexFault::WrongSchema, ""}},
      {"other version",
       R"({"schema": "nimbo-obs.wis2-subscribe.v2"})",
       {IndexFault::WrongSchema, ""}},
      {"not an object", R"(["nimbo-obs.wis2-subscribe.v1"])", {IndexFault::WrongSchema, ""}},
  };
  for (const Case& c : cases) {
    auto index = wis2::parse_archive_index(c.text);
    ASSERT_FALSE(index.has_value()) << c.name;
    EXPECT_EQ(index.error().kind, c.want.kind) << c.name;
    EXPECT_EQ(index.error().message, c.want.message) << c.name;
  }
}

}  // namespace
