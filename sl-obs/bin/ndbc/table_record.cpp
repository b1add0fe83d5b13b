#include "table_record.hpp"

#include "sl_obs/ndbc/hourly.hpp"

namespace sl_ndbc {

namespace ndbc = sl_obs::ndbc;
using sl_obs::record::Json;

namespace {

Json reduction_json() {
  Json j = Json::object();
  j["buoy_height_m"] = ndbc::kBuoyHeightM;
  j["fixed_height_m"] = ndbc::kFixedHeightM;
  j["sea_roughness_m"] = ndbc::kSeaRoughnessM;
  j["buoy_factor_to_10m"] = ndbc::kBuoyFactorTo10m;
  j["rule"] = ndbc::kReductionRule;
  return j;
}

Json errors_json() {
  Json j = Json::object();
  j["dewpoint_k"] = ndbc::kDewpointError;
  j["surface_pressure_pa"] = ndbc::kPressureError;
  j["temperature_k"] = ndbc::kTemperatureError;
  j["wind_buoy_m_s"] = ndbc::kWindBuoyError;
  j["wind_fixed_m_s"] = ndbc::kWindFixedError;
  return j;
}

Json counters_json(const ndbc::Counters& c) {
  Json j = Json::object();
  j["files_read"] = c.files_read;
  j["files_without_standard_header"] = c.files_without_standard_header;
  j["platforms_in_table"] = c.platforms_in_table;
  j["platforms_with_files"] = c.platforms_with_files;
  j["platforms_not_in_table"] = c.platforms_not_in_table;
  j["platforms_fixed"] = c.platforms_fixed;
  j["platforms_buoy"] = c.platforms_buoy;
  j["reports_read"] = c.reports_read;
  j["reports_malformed"] = c.reports_malformed;
  j["reports_in_window"] = c.reports_in_window;
  j["reports_not_nearest_hour"] = c.reports_not_nearest_hour;
  j["reports_kept"] = c.reports_kept;
  j["values_pressure_out_of_range"] = c.values_pressure_out_of_range;
  j["values_temperature_out_of_range"] = c.values_temperature_out_of_range;
  j["values_dewpoint_out_of_range"] = c.values_dewpoint_out_of_range;
  j["values_dewpoint_above_temperature"] = c.values_dewpoint_above_temperature;
  j["values_wind_direction_out_of_range"] = c.values_wind_direction_out_of_range;
  j["values_wind_speed_out_of_range"] = c.values_wind_speed_out_of_range;
  j["values_underivable"] = c.values_underivable;
  j["rows_by_variable"] = sl_obs::record::object_of(c.rows_by_variable);
  j["reports_by_hour"] = sl_obs::record::object_of(c.reports_by_hour);
  return j;
}

Json file_json(const SourceFile& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["bytes"] = f.bytes;
  j["sha256"] = f.sha256;
  j["platform"] = f.platform;
  j["reports_kept"] = f.reports_kept;
  j["behind_latest_report_s"] =
      f.behind_latest_report_s ? Json(*f.behind_latest_report_s) : Json(nullptr);
  return j;
}

Json latency_json(const std::vector<SourceFile>& files) {
  std::optional<std::int64_t> largest;
  for (const SourceFile& f : files) {
    if (f.behind_latest_report_s && (!largest || *f.behind_latest_report_s > *largest)) {
      largest = f.behind_latest_report_s;
    }
  }
  return largest ? Json(*largest) : Json(nullptr);
}

}  // namespace

Json table_record_json(const TableSummary& s, const ndbc::Counters& counters,
                       const std::vector<SourceFile>& files) {
  Json j = sl_obs::table_command::record_head(kTableRecordSchema, "ndbc", s.csv, s.written);
  j["window"] = sl_obs::table_command::window_json(s.window);
  j["match_minutes"] = s.match_minutes;
  j["anemometer_reduction"] = reduction_json();
  j["errors"] = errors_json();
  j["counters"] = counters_json(counters);
  Json list = Json::array();
  for (const SourceFile& f : files) list.push_back(file_json(f));
  j["files"] = std::move(list);
  j["latency_behind_real_time_s"] = latency_json(files);
  j["latency_basis"] = "file Last-Modified (fetch record) minus the latest report time in the file";
  return j;
}

}  // namespace sl_ndbc
