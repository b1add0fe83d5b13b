/*
 * Builds the JSON record of a table run by two routes that share record_json. One yields a Json
 * value holding the counts by hour as a real object; the other renders the record with a
 * placeholder string in their place, finds it in the text and appends the counts there directly.
 * The spliced part must therefore copy the layout record_text gives a nested object, or the two
 * routes would differ. When the placeholder is not found, the text is rendered from the full value
 * instead.
 */
#include "table_record.hpp"

#include <charconv>
#include <chrono>

#include "sl_obs/ndbc/hourly.hpp"

namespace sl_ndbc {

namespace ndbc = sl_obs::ndbc;
using sl_obs::record::Json;

namespace {

// The values are read from the library's constants rather than repeated, so a changed constant
// shows up in the next record.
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

// Stands for the counts by hour in a record whose text they are written
// into afterwards.
constexpr std::string_view kHoursStandIn = "reports_by_hour are written here";

// The counts by hour as a JSON object, keys appended without a lookup (see
// record::object_of).
Json hours_json(const ndbc::HourCounts& counts) {
  Json object = Json::object();
  auto& entries = object.get_ref<Json::object_t&>();
  const auto by_text = counts.by_text();
  entries.reserve(by_text.size());
  for (const auto& [key, count] : by_text) entries.emplace_back(key, Json(count));
  return object;
}

// Keys are printed in the order they are assigned, so moving a line changes the record. With
// hours_as_stand_in the last member is a plain string for table_record_text to replace; it must
// stay a direct member of the counters, since the search there expects its exact indent.
Json counters_json(const ndbc::Counters& c, bool hours_as_stand_in) {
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
  j["reports_by_hour"] = hours_as_stand_in ? Json(kHoursStandIn) : hours_json(c.reports_by_hour);
  return j;
}

Json file_json(const SourceFile& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["bytes"] = f.bytes;
  j["sha256"] = f.sha256;
  j["platform"] = f.platform;
  j["reports_kept"] = f.reports_kept;
  j["behind_latest_report_s"] = sl_obs::record::or_null(f.behind_latest_report_s);
  return j;
}

// The first lag found seeds the maximum, so negative lags work too: -5 and -3 give -3, where a
// start at zero would give 0. Files without a lag are ignored, so 900, none and 2261 give 2261.
Json latency_json(const std::vector<SourceFile>& files) {
  std::optional<std::int64_t> largest;
  for (const SourceFile& f : files) {
    if (f.behind_latest_report_s && (!largest || *f.behind_latest_report_s > *largest)) {
      largest = f.behind_latest_report_s;
    }
  }
  return sl_obs::record::or_null(largest);
}

Json record_json(const TableSummary& s, const ndbc::Counters& counters,
                 const std::vector<SourceFile>& files, bool hours_as_stand_in) {
  Json j = sl_obs::table_command::record_head(kTableRecordSchema, "ndbc", s.csv, s.written);
  j["window"] = sl_obs::table_command::window_json(s.window);
  j["match_minutes"] = s.match_minutes;
  j["anemometer_reduction"] = reduction_json();
  j["errors"] = errors_json();
  j["counters"] = counters_json(counters, hours_as_stand_in);
  // Starting from an explicit array makes a run without source files print [] rather than null.
  Json list = Json::array();
  for (const SourceFile& f : files) list.push_back(file_json(f));
  j["files"] = std::move(list);
  j["latency_behind_real_time_s"] = latency_json(files);
  j["latency_basis"] = "file Last-Modified (fetch record) minus the latest report time in the file";
  return j;
}

// The counts as record_text writes the object in the counters, its
// members six spaces in; the hour texts need no escape.
void append_hours(std::string& out, const ndbc::HourCounts& counts) {
  // An empty object is written on one line, without the line breaks and indents used below.
  if (counts.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  // The first key follows the brace without a comma; after it the separator changes to one that
  // ends the previous member. Each separator also opens the key's quote, which the suffix given to
  // append_utc closes.
  const char* separator = "\n      \"";
  for (const auto& [hour, count] : counts.entries()) {
    out += separator;
    separator = ",\n      \"";
    // The key is stored as whole hours since the epoch: 425856 stands for midnight UTC on 1 August
    // 2018.
    sl_nexrad::s3::append_utc(out, sl_nexrad::s3::Instant(std::chrono::hours(hour)), "\": ");
    // Even the largest 64-bit count has 20 digits, so to_chars has room and its error code needs
    // no check.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, count).ptr);
  }
  out += "\n    }";
}

}  // namespace

Json table_record_json(const TableSummary& s, const ndbc::Counters& counters,
                       const std::vector<SourceFile>& files) {
  return record_json(s, counters, files, false);
}

// Unescaped quotes stand only around keys and strings in the text (those
// inside a string are escaped), so the stand-in's key and value, quoted
// and on a line of their own, are found nowhere else.
std::string table_record_text(const TableSummary& s, const ndbc::Counters& counters,
                              const std::vector<SourceFile>& files) {
  const std::string text = sl_obs::record::record_text(record_json(s, counters, files, true));
  const std::string stand_in = "\n    \"reports_by_hour\": \"" + std::string(kHoursStandIn) + '"';
  const std::size_t at = text.find(stand_in);
  // Rendering the whole value is slower but gives a complete record, so a change in record_text's
  // layout costs time and not content.
  if (at == std::string::npos)
    return sl_obs::record::record_text(table_record_json(s, counters, files));
  std::string out;
  // An hour's line is 32 bytes or less.
  out.reserve(text.size() + 32 * counters.reports_by_hour.entries().size());
  // Keeps the text up to the placeholder's opening quote. The searched string is 58 characters, of
  // which the placeholder takes 32 and its quotes 2, so 24 are kept past at: the line break, the
  // indent, the key, the colon and the space.
  out.append(text, 0, at + stand_in.size() - kHoursStandIn.size() - 2);
  append_hours(out, counters.reports_by_hour);
  // Resumes just after the placeholder's closing quote, so whatever followed the value is carried
  // over unchanged.
  out.append(text, at + stand_in.size());
  return out;
}

}  // namespace sl_ndbc
