/*
 * Checks how a fetch record, the JSON text a download leaves behind, is read back into published
 * and received times by file name. The valid texts come from fetch_record_json, so the reader is
 * held to what the writer produces; full_record builds one, and most cases damage a copy of it in
 * one place. Each text goes through a file in a temporary directory, because read_fetch_record
 * takes a path. The table covers the shape of the record, and the tests after it cover the schema,
 * unreadable files and repeated file names.
 */
#include "sl_obs/igra2/fetch_intake.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "sl_obs/igra2/fetch_record.hpp"
#include "sl_obs/record.hpp"
#include "sl_testing/support.hpp"

namespace {

using sl_obs::record::Json;
namespace igra2 = sl_obs::igra2;

// Writes a record with one file and lifts that entry out, so the keys and their order are the
// writer's own. last_modified is set on the JSON afterwards, which lets a caller pass a string in
// any form or null; the key already exists, so it keeps its place.
Json file_entry(const std::string& name, Json last_modified, const std::string& fetched_at) {
  igra2::FetchedFile f;
  f.station_id = "USM00070026";
  f.file = name;
  f.url = "https://example.invalid/" + name;
  f.path = "/tmp/" + name;
  f.bytes = 10;
  f.sha256 = std::string(64, 'a');
  f.fetched_at = fetched_at;
  igra2::FetchRecord r;
  r.files.push_back(f);
  Json j = igra2::fetch_record_json(r)["files"][0];
  j["last_modified"] = std::move(last_modified);
  return j;
}

/// A complete record as `fetch` writes it: two files and the station list.
Json full_record() {
  igra2::FetchRecord r;
  r.archive = "https://example.invalid/access/data-y2d";
  r.out_dir = "/tmp/out";
  // Three times 10 bytes: the station list and the files A and B added below.
  r.total_bytes = 30;
  r.wall_s = 1.25;
  igra2::StationListFile list;
  list.url = "https://example.invalid/doc/igra2-station-list.txt";
  list.path = "/tmp/out/igra2-station-list.txt";
  list.bytes = 10;
  list.sha256 = std::string(64, 'b');
  list.fetched_at = "2026-08-31T14:10:00";
  list.stations = 1;
  r.station_list = list;
  Json j = igra2::fetch_record_json(r);
  j["files"].push_back(file_entry("A.txt.zip", "2026-08-31T14:05:00", "2026-08-31T14:06:00"));
  // B has no Last-Modified, so a complete record already contains a file without a published time.
  j["files"].push_back(file_entry("B.txt.zip", nullptr, "2026-08-31T14:07:00"));
  return j;
}

// One text and its expected outcome. The text is a function, so the JSON is built when the case
// runs and not while the table is set up.
struct IntakeCase {
  const char* name;
  std::function<std::string()> text;
  const char* message_part;  // empty: accepted
};

// Each call starts from a fresh full record, so the edits of one case cannot reach another.
std::string edited(const std::function<void(Json&)>& edit) {
  Json j = full_record();
  edit(j);
  return j.dump(2);
}

// Keeps the values in key order and drops the keys, so {"url": "u", "path": "p"} becomes ["u",
// "p"]. The result can stand for a record only because the writer puts the keys in the order the
// reader expects of an array.
Json as_array(const Json& object) {
  Json a = Json::array();
  for (const auto& [key, value] : object.items()) a.push_back(value);
  return a;
}

class IntakeCases : public ::testing::TestWithParam<IntakeCase> {};

// A refusal must name the file and call it no fetch record, and then contain the case's own words
// anywhere in the rest, so position details such as line and column need not be given.
TEST_P(IntakeCases, AcceptsOrRefusesAsNotAFetchRecord) {
  const IntakeCase& c = GetParam();
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "fetch.json", c.text());
  auto times = igra2::read_fetch_record(dir / "fetch.json");
  if (std::string_view(c.message_part).empty()) {
    EXPECT_TRUE(times.has_value()) << times.error().message;
    return;
  }
  ASSERT_FALSE(times.has_value());
  const std::string prefix = (dir / "fetch.json").string() + " is not a fetch record: ";
  EXPECT_TRUE(times.error().message.starts_with(prefix)) << times.error().message;
  EXPECT_NE(times.error().message.find(c.message_part), std::string::npos) << times.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    FetchRecord, IntakeCases,
    ::testing::Values(
        IntakeCase{"as_written", [] { return full_record().dump(2) + "\n"; }, ""},
        IntakeCase{"no_files", [] { return edited([](Json& j) { j["files"] = Json::array(); }); },
                   ""},
        IntakeCase{"station_list_null",
                   [] { return edited([](Json& j) { j["station_list"] = nullptr; }); }, ""},
        IntakeCase{"station_list_absent",
                   [] { return edited([](Json& j) { j.erase("station_list"); }); }, ""},
        IntakeCase{"any_status", [] { return edited([](Json& j) { j["status"] = "EMPTY"; }); }, ""},
        IntakeCase{"unknown_keys_everywhere",
                   [] {
                     // Keys the reader does not know are passed over at all three levels: the
                     // record, a file entry and the station list.
                     return edited([](Json& j) {
                       j["extra"] = {{"a", {1, 2}}};
                       j["files"][0]["extra"] = nullptr;
                       j["station_list"]["extra"] = "x";
                     });
                   },
                   ""},
        IntakeCase{"array_forms",
                   [] {
                     // The inner objects are converted before the outer one, since as_array drops
                     // the keys by which they are reached.
                     Json j = full_record();
                     j["station_list"] = as_array(j["station_list"]);
                     j["files"][0] = as_array(j["files"][0]);
                     return as_array(j).dump();
                   },
                   ""},
        IntakeCase{"short_record_array",
                   [] {
                     // The value removed is station_list. An object may leave that key out, as
                     // station_list_absent shows, but an array must have all 8 elements.
                     Json a = as_array(full_record());
                     a.erase(a.size() - 1);
                     return a.dump();
                   },
                   "invalid length 7, expected struct FetchRecord with 8 elements"},
        IntakeCase{"short_file_array",
                   [] { return edited([](Json& j) { j["files"][0] = Json::array({"x"}); }); },
                   "expected struct FetchedFile with 9 elements"},
        IntakeCase{"long_station_list_array",
                   [] {
                     // One element more than the 8 fields is refused, although an object may carry
                     // extra keys.
                     return edited([](Json& j) {
                       Json a = as_array(j["station_list"]);
                       a.push_back(1);
                       j["station_list"] = a;
                     });
                   },
                   "invalid length 9, expected struct StationListFile with 8 elements"},
        IntakeCase{"file_entry_a_string",
                   [] { return edited([](Json& j) { j["files"][0] = "A.txt.zip"; }); },
                   "invalid type: string \"A.txt.zip\", expected struct FetchedFile"},
        IntakeCase{"record_a_number", [] { return std::string("3"); },
                   "invalid type: integer `3`, expected struct FetchRecord"},
        IntakeCase{"file_without_wall_s",
                   [] { return edited([](Json& j) { j["files"][1].erase("wall_s"); }); },
                   "missing field `wall_s`"},
        IntakeCase{"first_missing_named",
                   [] {
                     // Both keys are gone, and the message names archive, which comes first in the
                     // record, whatever the order of the erasures.
                     return edited([](Json& j) {
                       j.erase("wall_s");
                       j.erase("archive");
                     });
                   },
                   "missing field `archive`"},
        IntakeCase{"negative_bytes",
                   [] { return edited([](Json& j) { j["files"][0]["bytes"] = -1; }); },
                   "invalid value: integer `-1`, expected u64"},
        IntakeCase{"fractional_bytes",
                   [] { return edited([](Json& j) { j["files"][0]["bytes"] = 1.5; }); },
                   "invalid type: floating point `1.5`, expected u64"},
        IntakeCase{"null_fetched_at",
                   [] { return edited([](Json& j) { j["files"][0]["fetched_at"] = nullptr; }); },
                   "invalid type: null, expected a string"},
        IntakeCase{"null_files", [] { return edited([](Json& j) { j["files"] = nullptr; }); },
                   "invalid type: null, expected a sequence"},
        IntakeCase{"station_list_without_stations",
                   [] { return edited([](Json& j) { j["station_list"].erase("stations"); }); },
                   "missing field `stations`"},
        IntakeCase{"duplicate_after_null",
                   [] {
                     // A Json object cannot hold a key twice, so the text is spliced: the record
                     // loses its opening brace and follows a new one with a null station_list. The
                     // null counts as the field's first appearance, so the real list is the
                     // duplicate.
                     std::string t = full_record().dump();
                     return "{\"station_list\":null," + t.substr(1);
                   },
                   "duplicate field `station_list`"},
        IntakeCase{"second_value", [] { return full_record().dump() + " {}"; },
                   "trailing characters"},
        IntakeCase{"text_after", [] { return full_record().dump() + "\nx"; },
                   "trailing characters at line 2 column 1"},
        IntakeCase{"empty", [] { return std::string(" \n"); }, "EOF while parsing a value"}),
    [](const ::testing::TestParamInfo<IntakeCase>& info) { return std::string(info.param.name); });

// A wrong schema has a message of its own, but only once the record has its whole shape. The same
// wrong schema with a field missing is reported as the missing field.
TEST(FetchRecordIntake, SchemaComparedOnlyAfterAWholeRecord) {
  sl_testing::TempDir dir;
  Json j = full_record();
  j["schema"] = "nimbo-obs.igra2-fetch.v2";
  sl_testing::spit(dir / "f.json", j.dump());
  auto wrong = igra2::read_fetch_record(dir / "f.json");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, (dir / "f.json").string() +
                                       " declares schema \"nimbo-obs.igra2-fetch.v2\", expected "
                                       "\"nimbo-obs.igra2-fetch.v1\"");
  // j still declares the v2 schema here, so this shows which of the two complaints comes first.
  j.erase("archive");
  sl_testing::spit(dir / "f.json", j.dump());
  auto incomplete = igra2::read_fetch_record(dir / "f.json");
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_NE(incomplete.error().message.find("is not a fetch record: missing field `archive`"),
            std::string::npos);
}

TEST(FetchRecordIntake, UnreadableFiles) {
  sl_testing::TempDir dir;
  auto missing = igra2::read_fetch_record(dir / "none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "cannot read " + (dir / "none.json").string() +
                                         ": No such file or directory (os error 2)");
  // The byte 0xFF never occurs in UTF-8. It follows the brace at index 0 and the quote at index 1,
  // hence index 2 in the message, and the file counts as unreadable rather than as a bad record.
  sl_testing::spit(dir / "bad.json", "{\"\xff\"}");
  auto bad = igra2::read_fetch_record(dir / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "cannot read " + (dir / "bad.json").string() +
                                     ": invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(FetchRecordIntake, TimesByFileNameLaterEntriesWin) {
  sl_testing::TempDir dir;
  Json j = full_record();
  // A later entry for A with a null Last-Modified keeps the earlier
  // published time but replaces the received time; a zone letter already
  // written, or the compact form, does not read.
  j["files"].push_back(file_entry("A.txt.zip", nullptr, "2026-08-31T15:00:00"));
  // Neither of C's times reads, so C appears in neither map, yet the record as a whole is
  // accepted.
  j["files"].push_back(file_entry("C.txt", "20260831T120000", "2026-08-31T12:00:00Z"));
  // B's first entry had a null Last-Modified, so this one supplies its published time and moves
  // its received time from 14:07 to 16:00.
  j["files"].push_back(file_entry("B.txt.zip", "2026-08-31T13:00:00", "2026-08-31T16:00:00"));
  sl_testing::spit(dir / "fetch.json", j.dump(2));
  auto times = igra2::read_fetch_record(dir / "fetch.json");
  ASSERT_TRUE(times.has_value()) << times.error().message;
  // The result is dereferenced unchecked, so this helper is only for texts that record_time can
  // read.
  auto at = [](const char* text) { return *sl_obs::fetch_intake::record_time(text); };
  EXPECT_EQ(times->published,
            (sl_obs::fetch_intake::TimeMap{{"A.txt.zip", at("2026-08-31T14:05:00")},
                                           {"B.txt.zip", at("2026-08-31T13:00:00")}}));
  EXPECT_EQ(times->received,
            (sl_obs::fetch_intake::TimeMap{{"A.txt.zip", at("2026-08-31T15:00:00")},
                                           {"B.txt.zip", at("2026-08-31T16:00:00")}}));
}

}  // namespace
