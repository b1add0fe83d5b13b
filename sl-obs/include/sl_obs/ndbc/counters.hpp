#pragma once
// The counters of one `sl_ndbc table` run: what was read, kept and left out.

#include <cstdint>
#include <map>
#include <string>

#include "sl_obs/table.hpp"

namespace sl_obs::ndbc {

/// Every counter starts at 0; the decoders and the table command add to them.
struct Counters {
  std::uint64_t files_read = 0;
  std::uint64_t files_without_standard_header = 0;
  std::uint64_t platforms_in_table = 0;
  std::uint64_t platforms_with_files = 0;
  std::uint64_t platforms_not_in_table = 0;
  std::uint64_t platforms_fixed = 0;
  std::uint64_t platforms_buoy = 0;
  std::uint64_t reports_read = 0;
  std::uint64_t reports_malformed = 0;
  std::uint64_t reports_in_window = 0;
  std::uint64_t reports_not_nearest_hour = 0;
  std::uint64_t reports_kept = 0;
  std::uint64_t values_pressure_out_of_range = 0;
  std::uint64_t values_temperature_out_of_range = 0;
  std::uint64_t values_dewpoint_out_of_range = 0;
  std::uint64_t values_dewpoint_above_temperature = 0;
  std::uint64_t values_wind_direction_out_of_range = 0;
  std::uint64_t values_wind_speed_out_of_range = 0;
  std::uint64_t values_underivable = 0;
  table::VariableCounts rows_by_variable;
  /// Kept reports by the seam_time text of the clock hour they lie in.
  std::map<std::string, std::uint64_t> reports_by_hour;
};

}  // namespace sl_obs::ndbc
