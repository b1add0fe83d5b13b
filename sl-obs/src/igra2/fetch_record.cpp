/*
 * Turns a finished fetch's record into JSON, with one object per fetched file and one for the
 * station list nested in the top object. The keys must stay in step with the field tables in
 * fetch_intake.cpp, which read the same record back.
 */
#include "sl_obs/igra2/fetch_record.hpp"

namespace sl_obs::igra2 {

namespace {

using record::Json;

Json file_json(const FetchedFile& f) {
  Json j = Json::object();
  j["station_id"] = f.station_id;
  j["file"] = f.file;
  j["url"] = f.url;
  j["path"] = f.path;
  j["bytes"] = f.bytes;
  j["sha256"] = f.sha256;
  j["last_modified"] = record::or_null(f.last_modified);
  j["fetched_at"] = f.fetched_at;
  j["wall_s"] = record::number_or_null(f.wall_s);
  return j;
}

Json station_list_json(const StationListFile& s) {
  Json j = Json::object();
  j["url"] = s.url;
  j["path"] = s.path;
  j["bytes"] = s.bytes;
  j["sha256"] = s.sha256;
  j["last_modified"] = record::or_null(s.last_modified);
  j["fetched_at"] = s.fetched_at;
  j["stations"] = s.stations;
  j["stations_without_elevation"] = s.stations_without_elevation;
  return j;
}

}  // namespace

Json fetch_record_json(const FetchRecord& r) {
  Json j = Json::object();
  j["schema"] = kFetchSchema;
  j["status"] = "READY";
  j["archive"] = r.archive;
  j["out_dir"] = r.out_dir;
  // Made an array up front, so a record without files still holds an empty list.
  Json files = Json::array();
  for (const FetchedFile& f : r.files) files.push_back(file_json(f));
  j["files"] = std::move(files);
  j["total_bytes"] = r.total_bytes;
  j["wall_s"] = record::number_or_null(r.wall_s);
  // The key is written even without a station list, with null as its value.
  j["station_list"] = r.station_list ? station_list_json(*r.station_list) : Json(nullptr);
  return j;
}

}  // namespace sl_obs::igra2
