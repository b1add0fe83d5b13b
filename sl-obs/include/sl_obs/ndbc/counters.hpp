#pragma once
// The counters of one `sl_ndbc table` run: what was read, kept and left out.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sl_obs/table.hpp"

namespace sl_obs::ndbc {

/// Kept reports counted by the clock hour they lie in (whole hours since
/// the epoch, of instants that exist). Files add their hours ascending; hours that come before
/// those counted so far gather apart and are merged in once there are as
/// many, so counting n hours in any order takes O(n log n).
class HourCounts {
 public:
  using Entries = std::vector<std::pair<std::int64_t, std::uint64_t>>;

  /// Adds `count` reports to `hour`.
  void add(std::int64_t hour, std::uint64_t count = 1);
  /// The counts ascending by hour, one entry per hour (merges what has
  /// gathered: not to be called beside another call).
  const Entries& entries() const;
  /// The same with each hour as its seam_time text, the record's key; the
  /// texts ascend byte-wise as the hours do (every instant lies in a
  /// four-digit year).
  std::vector<std::pair<std::string, std::uint64_t>> by_text() const;
  bool empty() const { return sorted_.empty() && gathered_.empty(); }
  bool operator==(const HourCounts& other) const { return entries() == other.entries(); }

 private:
  void merge() const;

  mutable Entries sorted_;
  mutable Entries gathered_;  ///< added out of order since the last merge
};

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
  HourCounts reports_by_hour;

  /// Adds every count of `more`, map entries and hours key by key: the
  /// counters of two passes over parts of the reports add up to those of
  /// one pass over all of them.
  void add(const Counters& more);
  bool operator==(const Counters&) const = default;
};

}  // namespace sl_obs::ndbc
