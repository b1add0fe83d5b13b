/*
 * Checks how a saved fetch record is turned into two lookups from file name to time, one for when
 * a file was published and one for when it was received. Records are built with the real writer,
 * changed as JSON where a case needs it, saved to a temporary file and read back through
 * read_fetch_record. Writer and reader are thus held to the same format, and each refusal is
 * matched by part of its message.
 */
#include "sl_obs/ndbc/fetch_intake.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "sl_obs/igra2/fetch_record.hpp"
#include "sl_obs/ndbc/fetch_record.hpp"
#include "sl_testing/support.hpp"

namespace {

using sl_obs::record::Json;
namespace ndbc = sl_obs::ndbc;
namespace s3 = sl_nexrad::s3;

ndbc::FetchedFile entry(std::string name, std::optional<std::string> last_modified,
                        std::string fetched_at) {
  ndbc::FetchedFile f;
  // The name is set first because the URL and path below are built from the stored copy; the
  // parameter has been moved from.
  f.name = std::move(name);
  f.url = "https://example.invalid/realtime2/" + f.name;
  f.path = "/tmp/out/realtime2/" + f.name;
  f.bytes = 10;
  f.sha256 = std::string(64, 'a');
  f.last_modified = std::move(last_modified);
  f.fetched_at = std::move(fetched_at);
  f.wall_s = 0.25;
  return f;
}

// A record as `fetch` writes it, built with the writer itself.
Json full_record() {
  ndbc::FetchRecord r;
  r.archive = "https://example.invalid/data";
  r.out_dir = "/tmp/out";
  // The station table sits beside the file list, not in it, so its times must appear in neither
  // lookup.
  r.station_table = entry("station_table.txt", "2018-08-01T15:00:00", "2018-08-01T15:30:00");
  r.files.push_back(entry("41002.txt", "2018-08-01T15:27:41", "2018-08-01T15:30:01"));
  // Without a last-modified time this file can be in the received lookup only.
  r.files.push_back(entry("41009.txt", std::nullopt, "2018-08-01T15:30:02"));
  r.missing = {"41010.txt"};
  // Three entries of 10 bytes each, the station table included.
  r.total_bytes = 30;
  r.wall_s = 1.5;
  return ndbc::fetch_record_json(r);
}

// Uses the same day as the record's time strings. The result is dereferenced unchecked, so the
// arguments must form a valid time.
s3::Instant at(unsigned h, unsigned mi, unsigned s) { return *s3::civil_utc(2018, 8, 1, h, mi, s); }

struct Read {
  // Has to stay declared before path, whose initializer uses it; members are initialized in order
  // of declaration.
  sl_testing::TempDir tmp;
  std::string path;
  explicit Read(std::string_view text) : path((tmp / "fetch.json").string()) {
    sl_testing::spit(path, text);
  }
  auto operator()() const { return ndbc::read_fetch_record(path); }
};

TEST(NdbcFetchIntake, TheWrittenRecordGivesBothLookups) {
  auto times = Read(full_record().dump(2))();
  ASSERT_TRUE(times) << times.error().message;
  EXPECT_EQ(times->published, (sl_obs::fetch_intake::TimeMap{{"41002.txt", at(15, 27, 41)}}));
  EXPECT_EQ(times->received, (sl_obs::fetch_intake::TimeMap{{"41002.txt", at(15, 30, 1)},
                                                            {"41009.txt", at(15, 30, 2)}}));
}

struct Case {
  const char* name;
  std::function<void(Json&)> edit;
  const char* message_part;  // empty: accepted
};

TEST(NdbcFetchIntake, Shapes) {
  // "missing" may be left out but may not be null, and unknown keys are ignored. Number types are
  // checked in one direction: an integer is accepted for wall_s, but 12.0 is refused for bytes, as
  // is -1. The last case has two faults and expects the absent field to be reported, so fields are
  // checked before the schema name.
  const Case cases[] = {
      {"without missing", [](Json& j) { j.erase("missing"); }, ""},
      {"missing null", [](Json& j) { j["missing"] = nullptr; }, "is not a fetch record: "},
      {"files empty", [](Json& j) { j["files"] = Json::array(); }, ""},
      {"unknown keys",
       [](Json& j) {
         j["extra"] = {1, 2};
         j["files"][0]["x"] = nullptr;
       },
       ""},
      {"bytes 12.0", [](Json& j) { j["files"][0]["bytes"] = 12.0; }, "is not a fetch record: "},
      {"bytes -1", [](Json& j) { j["files"][0]["bytes"] = -1; }, "is not a fetch record: "},
      {"wall_s integer", [](Json& j) { j["wall_s"] = 3; }, ""},
      {"no station table", [](Json& j) { j.erase("station_table"); },
       "is not a fetch record: missing field `station_table`"},
      {"entry without name", [](Json& j) { j["files"][1].erase("name"); },
       "is not a fetch record: missing field `name`"},
      {"table schema", [](Json& j) { j["schema"] = "nimbo-obs.ndbc-table.v1"; },
       "declares schema \"nimbo-obs.ndbc-table.v1\", expected \"nimbo-obs.ndbc-fetch.v1\""},
      {"wrong schema and no archive",
       [](Json& j) {
         j["schema"] = "x";
         j.erase("archive");
       },
       "is not a fetch record: missing field `archive`"},
  };
  for (const Case& c : cases) {
    Json j = full_record();
    c.edit(j);
    // The two line feeds show that white space after the object is accepted, unlike the "x" after
    // "{}" in the next test.
    auto times = Read(j.dump(2) + "\n\n")();
    if (std::string_view(c.message_part).empty()) {
      EXPECT_TRUE(times) << c.name << ": " << times.error().message;
      continue;
    }
    ASSERT_FALSE(times) << c.name;
    EXPECT_NE(times.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << times.error().message;
  }
}

TEST(NdbcFetchIntake, TextsThatAreNoRecord) {
  for (std::string_view text : {"", "  \n", "{} x", "[1, 2]"}) {
    auto times = Read(text)();
    ASSERT_FALSE(times) << text;
    EXPECT_NE(times.error().message.find(" is not a fetch record: "), std::string::npos)
        << times.error().message;
  }
  // Bytes that are not UTF-8 fail while the file is read, so the message starts with "cannot read"
  // and does not speak of a fetch record.
  auto not_utf8 = Read("{\xff}")();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message.rfind("cannot read ", 0), 0u);
  // The IGRA2 record lacks the station table and the entries' names.
  sl_obs::igra2::FetchRecord igra2;
  auto other = Read(sl_obs::igra2::fetch_record_json(igra2).dump(2))();
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("is not a fetch record"), std::string::npos);
}

TEST(NdbcFetchIntake, TimesThatDoNotReadAndRepeatedNames) {
  Json j = full_record();
  // The trailing Z here and the fraction of a second below make both times unreadable. The entry
  // then adds nothing to either lookup, but the record as a whole is still accepted.
  j["files"][0]["last_modified"] = "2018-08-01T15:27:41Z";
  j["files"][0]["fetched_at"] = "2018-08-01T15:30:01.5";
  // The copy is taken before entry 1 is changed, and all three entries end up named 41002.txt.
  j["files"].push_back(j["files"][1]);
  j["files"][1]["name"] = "41002.txt";  // a later entry of the same name
  j["files"][1]["last_modified"] = "2018-08-01T15:28:00";
  j["files"][2]["last_modified"] = nullptr;
  j["files"][2]["name"] = "41002.txt";
  j["files"][2]["fetched_at"] = "2018-08-01T15:30:03";
  auto times = Read(j.dump())();
  ASSERT_TRUE(times) << times.error().message;
  // Only entry 1 has a readable publication time, and the null in entry 2 does not erase it. For
  // the received time, 15:30:03 from entry 2 replaces 15:30:02 from entry 1.
  EXPECT_EQ(times->published, (sl_obs::fetch_intake::TimeMap{{"41002.txt", at(15, 28, 0)}}));
  EXPECT_EQ(times->received, (sl_obs::fetch_intake::TimeMap{{"41002.txt", at(15, 30, 3)}}));
}

}  // namespace
