/*
 * Fixes the JSON form of a fetch record, first as exact text and then key by key, so that a
 * reordered, renamed or dropped field shows up.
 */
#include "sl_obs/igra2/fetch_record.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace igra2 = sl_obs::igra2;

TEST(FetchRecordJson, KeyOrderNullsAndShortestNumbers) {
  igra2::FetchRecord r;
  r.archive = "https://h/access/data-y2d";
  r.out_dir = "/o";
  // The members are filled by position, so a change in the struct's field order would shift them:
  // nullopt is last_modified and 0.1 is wall_s.
  r.files.push_back(igra2::FetchedFile{"USM00070026", "USM00070026-data.txt.zip", "https://h/u",
                                       "/o/USM00070026-data.txt.zip", 3, "ab", std::nullopt,
                                       "2026-08-31T12:00:00", 0.1});
  r.total_bytes = 10;
  // JSON has no NaN, so the writer must put null in its place.
  r.wall_s = NAN;
  // The schema and the status are not set above but still belong in the text, as does the line
  // feed at its end.
  std::string text = sl_obs::record::record_text(igra2::fetch_record_json(r));
  EXPECT_EQ(text,
            "{\n"
            "  \"schema\": \"nimbo-obs.igra2-fetch.v1\",\n"
            "  \"status\": \"READY\",\n"
            "  \"archive\": \"https://h/access/data-y2d\",\n"
            "  \"out_dir\": \"/o\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"station_id\": \"USM00070026\",\n"
            "      \"file\": \"USM00070026-data.txt.zip\",\n"
            "      \"url\": \"https://h/u\",\n"
            "      \"path\": \"/o/USM00070026-data.txt.zip\",\n"
            "      \"bytes\": 3,\n"
            "      \"sha256\": \"ab\",\n"
            "      \"last_modified\": null,\n"
            "      \"fetched_at\": \"2026-08-31T12:00:00\",\n"
            "      \"wall_s\": 0.1\n"
            "    }\n"
            "  ],\n"
            "  \"total_bytes\": 10,\n"
            "  \"wall_s\": null,\n"
            "  \"station_list\": null\n"
            "}\n");

  // The second half swaps the two optional parts: no files, which must give an empty array and not
  // null, and a station list.
  r.files.clear();
  r.station_list =
      igra2::StationListFile{"u", "p", 7, "cd", "2019-08-20T06:57:18", "2026-08-31T12:00:01", 2, 1};
  igra2::FetchRecord copy = r;
  copy.wall_s = 1.25;
  sl_obs::record::Json j = igra2::fetch_record_json(copy);
  EXPECT_EQ(j["files"], sl_obs::record::Json::array());
  EXPECT_EQ(j["wall_s"], 1.25);
  std::vector<std::string> keys;
  // Walking the object yields the keys in the order they are written, which the comparison below
  // then fixes.
  for (auto& [k, v] : j["station_list"].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"url", "path", "bytes", "sha256", "last_modified",
                                      "fetched_at", "stations", "stations_without_elevation"}));
  EXPECT_EQ(j["station_list"]["last_modified"], "2019-08-20T06:57:18");
}
