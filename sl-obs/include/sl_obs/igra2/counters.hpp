#pragma once
// The counters of one IGRA2 table run, kept across its station files.

#include <cstdint>
#include <map>
#include <string>

#include "sl_obs/table.hpp"

namespace sl_obs::igra2 {

/// What one run read, kept and skipped; fields in the order of their keys
/// under "counters" in the table record. All start at 0.
struct Counters {
  std::uint64_t files_read = 0;
  std::uint64_t soundings_in_files = 0;
  std::uint64_t soundings_in_window = 0;
  std::uint64_t soundings_without_nominal_hour = 0;
  std::uint64_t soundings_without_position = 0;
  std::uint64_t headers_malformed = 0;
  std::uint64_t levels_read = 0;
  std::uint64_t levels_malformed = 0;
  std::uint64_t levels_without_pressure = 0;
  std::uint64_t levels_dropped_not_mandatory = 0;
  std::uint64_t levels_repeated_pressure = 0;
  std::uint64_t levels_pressure_out_of_range = 0;
  std::uint64_t levels_without_height_isa_used = 0;
  std::uint64_t surface_levels_anchored_by_gph = 0;
  std::uint64_t surface_levels_anchored_by_station_list = 0;
  std::uint64_t surface_levels_dropped_without_anchor = 0;
  std::uint64_t station_list_stations = 0;
  std::uint64_t levels_with_elapsed_time = 0;
  std::uint64_t levels_at_nominal_time = 0;
  std::uint64_t values_temperature_out_of_range = 0;
  std::uint64_t values_dewpoint_above_temperature = 0;
  std::uint64_t values_wind_direction_out_of_range = 0;
  std::uint64_t values_wind_speed_out_of_range = 0;
  std::uint64_t values_underivable = 0;
  std::uint64_t surface_rows = 0;
  /// Rows per variable, as the writer counts them.
  table::VariableCounts rows_by_variable;
  /// Kept soundings per nominal time, keyed by its seam_time text.
  std::map<std::string, std::uint64_t> soundings_by_nominal;
  std::uint64_t releases_before_nominal = 0;
  /// The largest positive release lead in minutes; 0 when there is none.
  std::int64_t release_lead_minutes_max = 0;

  bool operator==(const Counters&) const = default;
};

}  // namespace sl_obs::igra2
