#include "sl_obs/ndbc/counters.hpp"

#include <algorithm>
#include <chrono>

#include "sl_obs/seam.hpp"

namespace sl_obs::ndbc {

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
  out.reserve(entries().size());
  for (const auto& [hour, count] : sorted_) {
    out.emplace_back(seam::seam_time(sl_nexrad::s3::Instant(std::chrono::hours(hour))), count);
  }
  return out;
}

}  // namespace sl_obs::ndbc
