/*
 * Turns a fetch into its JSON record, using one helper so that the station table and each data
 * file get the same object layout. The keys are those of the field tables in fetch_intake.cpp, so
 * renaming one here means renaming it there.
 */
#include "sl_obs/ndbc/fetch_record.hpp"

namespace sl_obs::ndbc {

namespace {

using record::Json;

Json file_json(const FetchedFile& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["url"] = f.url;
  j["path"] = f.path;
  j["bytes"] = f.bytes;
  j["sha256"] = f.sha256;
  j["last_modified"] = sl_obs::record::or_null(f.last_modified);
  j["fetched_at"] = f.fetched_at;
  j["wall_s"] = record::number_or_null(f.wall_s);
  return j;
}

}  // namespace

Json fetch_record_json(const FetchRecord& r) {
  Json j = Json::object();
  j["schema"] = kFetchSchema;
  // A fixed text: nothing in r changes it.
  j["status"] = "READY";
  j["archive"] = r.archive;
  j["out_dir"] = r.out_dir;
  j["station_table"] = file_json(r.station_table);
  Json files = Json::array();
  for (const FetchedFile& f : r.files) files.push_back(file_json(f));
  j["files"] = std::move(files);
  Json missing = Json::array();
  for (const std::string& name : r.missing) missing.push_back(name);
  j["missing"] = std::move(missing);
  j["total_bytes"] = r.total_bytes;
  j["wall_s"] = record::number_or_null(r.wall_s);
  return j;
}

}  // namespace sl_obs::ndbc
