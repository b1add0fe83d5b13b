/*
 * Tallies counts per hour and sums one set of counters into another. Hours that arrive in
 * ascending order go straight to the end of a sorted list, and the others wait in a second list
 * until a merge folds them in. Reading the counts forces that merge, so even const calls can
 * rewrite both lists.
 */
#include "sl_obs/ndbc/counters.hpp"

#include <algorithm>
#include <chrono>

#include "sl_obs/seam.hpp"

namespace sl_obs::ndbc {

// Once an hour is waiting, later ones wait too until a merge. Hours 5, 7, 6, 5, 4 leave 5 and 7
// sorted; the third waiting entry outnumbers those two and triggers the merge, giving 4, 5, 6, 7
// with both counts of 5 summed.
void HourCounts::add(std::int64_t hour, std::uint64_t count) {
  if (gathered_.empty()) {
    if (sorted_.empty() || sorted_.back().first < hour) {
      sorted_.emplace_back(hour, count);
      return;
    }
    if (sorted_.back().first == hour) {
      sorted_.back().second += count;
      return;
    }
  }
  gathered_.emplace_back(hour, count);
  if (gathered_.size() > sorted_.size()) merge();
}

void HourCounts::merge() const {
  if (gathered_.empty()) return;
  std::sort(gathered_.begin(), gathered_.end());
  Entries merged;
  merged.reserve(sorted_.size() + gathered_.size());
  auto a = sorted_.begin();
  auto b = gathered_.begin();
  while (a != sorted_.end() || b != gathered_.end()) {
    // On equal hours the sorted entry goes first and the waiting ones are added to it.
    const bool from_a = b == gathered_.end() || (a != sorted_.end() && a->first <= b->first);
    const auto& next = from_a ? *a++ : *b++;
    if (!merged.empty() && merged.back().first == next.first) {
      merged.back().second += next.second;
    } else {
      merged.push_back(next);
    }
  }
  sorted_ = std::move(merged);
  gathered_.clear();
}

const HourCounts::Entries& HourCounts::entries() const {
  merge();
  return sorted_;
}

std::vector<std::pair<std::string, std::uint64_t>> HourCounts::by_text() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  // This call to entries() also merges, so the loop below can read sorted_ directly without
  // missing waiting hours.
  out.reserve(entries().size());
  for (const auto& [hour, count] : sorted_) {
    out.emplace_back(seam::seam_time(sl_nexrad::s3::Instant(std::chrono::hours(hour))), count);
  }
  return out;
}

void Counters::add(const Counters& more) {
  files_read += more.files_read;
  files_without_standard_header += more.files_without_standard_header;
  platforms_in_table += more.platforms_in_table;
  platforms_with_files += more.platforms_with_files;
  platforms_not_in_table += more.platforms_not_in_table;
  platforms_fixed += more.platforms_fixed;
  platforms_buoy += more.platforms_buoy;
  reports_read += more.reports_read;
  reports_malformed += more.reports_malformed;
  reports_in_window += more.reports_in_window;
  reports_not_nearest_hour += more.reports_not_nearest_hour;
  reports_kept += more.reports_kept;
  values_pressure_out_of_range += more.values_pressure_out_of_range;
  values_temperature_out_of_range += more.values_temperature_out_of_range;
  values_dewpoint_out_of_range += more.values_dewpoint_out_of_range;
  values_dewpoint_above_temperature += more.values_dewpoint_above_temperature;
  values_wind_direction_out_of_range += more.values_wind_direction_out_of_range;
  values_wind_speed_out_of_range += more.values_wind_speed_out_of_range;
  values_underivable += more.values_underivable;
  for (const auto& [variable, n] : more.rows_by_variable) rows_by_variable[variable] += n;
  // Going through entries() includes hours still waiting in the other object.
  for (const auto& [hour, n] : more.reports_by_hour.entries()) reports_by_hour.add(hour, n);
}

}  // namespace sl_obs::ndbc
