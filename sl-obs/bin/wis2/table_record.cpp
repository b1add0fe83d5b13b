/*
 * Turns the tallies of a finished table run into the JSON record. record_json starts from the head
 * that sl_obs::table_command builds, then appends the window, the payload totals, the count maps,
 * the nested counters, two constant blocks and one object for each payload. The values come from
 * the caller's Record or are constants; the payload total is the one figure worked out here.
 * Assignments stand in the order in which the keys are to appear, so a new key has to be placed
 * with care.
 */
#include "table_record.hpp"

#include "sl_obs/bufr/tables.hpp"
#include "sl_obs/seam.hpp"
#include "sl_obs/table_command.hpp"

namespace sl_wis2::table_record {

namespace {

using sl_obs::record::Json;
using sl_obs::record::object_of;

// The error values the surface and sounding conversions give their rows, by
// variable group; fixed, not computed from the rows.
Json errors_json() {
  // The end of each key gives the unit: k for kelvin, pa for pascal, m_s for metres per second.
  // These are literals, so a change of an error value in the conversions has to be repeated here
  // by hand.
  Json j = Json::object();
  j["dewpoint_sonde_k"] = 2.5;
  j["dewpoint_surface_k"] = 1.5;
  j["surface_pressure_pa"] = 100.0;
  j["temperature_sonde_k"] = 1.0;
  j["temperature_surface_k"] = 1.5;
  j["wind_sonde_m_s"] = 2.5;
  j["wind_surface_m_s"] = 2.5;
  return j;
}

// Every measurement word the conversions can write.
Json measurements_json() {
  return Json::array({"station_pressure", "sea_level_pressure", "screen_temperature_2m",
                      "screen_dewpoint_2m", "platform_temperature", "platform_dewpoint",
                      "anemometer_wind_10m", "sonde_level"});
}

using sl_obs::record::time_or_null;

Json payload_json(const PayloadRecord& p) {
  Json j = Json::object();
  j["path"] = p.path;
  j["centre"] = p.centre;
  j["bytes"] = p.bytes;
  j["sha256"] = p.sha256;
  j["messages"] = p.messages;
  j["subsets"] = p.subsets;
  j["rows"] = p.rows;
  // Both arms are wrapped in Json because the conditional needs one common type. An absent kind
  // becomes null instead of a missing key, so each payload object has the same ten keys, decoded
  // or not.
  j["kind"] = p.kind ? Json(p.kind->text()) : Json(nullptr);
  j["master_table_version"] = sl_obs::record::or_null(p.master_table_version);
  j["error"] = sl_obs::record::or_null(p.error);
  return j;
}

}  // namespace

Json counters_json(const Counters& c) {
  // The fields are copied one by one: a counter added to Counters stays out of the record until it
  // gets a line here.
  Json j = Json::object();
  j["subsets"] = c.subsets;
  j["subsets_synop"] = c.subsets_synop;
  j["subsets_ship"] = c.subsets_ship;
  j["subsets_temp"] = c.subsets_temp;
  j["subsets_unhandled_template"] = c.subsets_unhandled_template;
  j["subsets_without_time"] = c.subsets_without_time;
  j["subsets_without_position"] = c.subsets_without_position;
  j["subsets_without_identifier"] = c.subsets_without_identifier;
  j["values_out_of_range"] = c.values_out_of_range;
  j["values_dewpoint_above_temperature"] = c.values_dewpoint_above_temperature;
  j["values_wind_variable_direction"] = c.values_wind_variable_direction;
  j["winds_at_other_sensor_heights"] = c.winds_at_other_sensor_heights;
  j["pressures_reduced_only"] = c.pressures_reduced_only;
  j["sounding_levels"] = c.sounding_levels;
  j["sounding_levels_without_pressure"] = c.sounding_levels_without_pressure;
  j["sounding_levels_at_nominal_time"] = c.sounding_levels_at_nominal_time;
  j["sounding_heights_isa_stamped"] = c.sounding_heights_isa_stamped;
  j["rows_by_variable"] = object_of(c.rows_by_variable);
  j["unhandled_templates"] = object_of(c.unhandled_templates);
  return j;
}

Json record_json(const Record& r) {
  Json j = sl_obs::table_command::record_head(kSchema, "wis2", r.csv, r.written);
  // A side of the window that was not given is written as null, so both keys are present in each
  // record.
  j["window_start"] = time_or_null(r.window_start);
  j["window_end"] = time_or_null(r.window_end);
  // The sum of the two outcomes, not the length of the list below: 5 decoded and 2 unreadable give
  // 7.
  j["payloads"] = r.payloads_decoded + r.payloads_unreadable;
  j["payloads_decoded"] = r.payloads_decoded;
  j["payloads_unreadable"] = r.payloads_unreadable;
  j["rows_outside_window"] = r.rows_outside_window;
  j["rows_by_centre"] = object_of(r.rows_by_centre);
  j["payloads_by_kind"] = object_of(r.payloads_by_kind);
  j["unreadable_reasons"] = object_of(r.unreadable_reasons);
  // The version of the tables built into this reader; each payload object carries the version its
  // own message states.
  j["master_table_version_of_reader"] = sl_obs::bufr::MASTER_TABLE_VERSION;
  j["counters"] = counters_json(r.counters);
  j["errors"] = errors_json();
  j["measurements"] = measurements_json();
  Json list = Json::array();
  // A reference to the array inside list, so that room can be reserved before the loop. It must
  // not be used once list has been moved into the record.
  auto& items = list.get_ref<Json::array_t&>();
  items.reserve(r.records.size());
  for (const PayloadRecord& p : r.records) items.push_back(payload_json(p));
  j["records"] = std::move(list);
  return j;
}

}  // namespace sl_wis2::table_record
