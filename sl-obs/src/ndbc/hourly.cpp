#include "sl_obs/ndbc/hourly.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

namespace sl_obs::ndbc {

namespace {

using std::chrono::seconds;

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kKelvinOffset = 273.15;
constexpr std::int64_t kHourS = 3600;

bool within(double v, double lo, double hi) { return lo <= v && v <= hi; }

// Builds each row in the report's template with its own measurement word:
// the template carries the file's provenance already, and the sink copies
// or renders the row as it is pushed, so the template is filled in and
// pushed again.
struct RowMaker {
  table::TableRow& base;
  table::RowSink& sink;

  void push(std::string_view variable, double value, double error, std::string_view word) {
    base.measurement = word;
    base.variable.assign(variable);
    base.value = value;
    base.error = error;
    sink.push(base);
  }
};

void convert_pressure(const Report& r, RowMaker& rows, Counters& c) {
  if (!r.pres) {
    ++c.values_underivable;
    return;
  }
  const double p = *r.pres * 100.0;
  if (!within(p, 45000.0, 108000.0)) {
    ++c.values_pressure_out_of_range;
    return;
  }
  rows.push("surface_pressure_pa", p, kPressureError, "sea_level_pressure");
}

void convert_temperature(const Report& r, RowMaker& rows, Counters& c) {
  if (!r.atmp) {
    ++c.values_underivable;
    return;
  }
  const double t = *r.atmp + kKelvinOffset;
  if (!within(t, 170.0, 340.0)) {
    ++c.values_temperature_out_of_range;
    return;
  }
  rows.push("temperature_k", t, kTemperatureError, "platform_temperature");
}

// The dew point is held against the air temperature whenever the report has
// one, even a temperature that failed its own range.
void convert_dewpoint(const Report& r, RowMaker& rows, Counters& c) {
  if (!r.dewp) {
    ++c.values_underivable;
    return;
  }
  const double td = *r.dewp + kKelvinOffset;
  if (!within(td, 170.0, 320.0)) {
    ++c.values_dewpoint_out_of_range;
    return;
  }
  if (r.atmp && td > (*r.atmp + kKelvinOffset) + 0.05) {
    ++c.values_dewpoint_above_temperature;
    return;
  }
  rows.push("dewpoint_k", td, kDewpointError, "platform_dewpoint");
}

void convert_wind(const Report& r, bool fixed, RowMaker& rows, Counters& c) {
  if (!r.wdir || !r.wspd) {
    ++c.values_underivable;
    return;
  }
  if (!within(*r.wdir, 0.0, 360.0)) {
    ++c.values_wind_direction_out_of_range;
    return;
  }
  if (!within(*r.wspd, 0.0, 150.0)) {
    ++c.values_wind_speed_out_of_range;
    return;
  }
  const double s = fixed ? *r.wspd : *r.wspd * kBuoyFactorTo10m;
  const double d = *r.wdir * kDegreesToRadians;
  const double error = fixed ? kWindFixedError : kWindBuoyError;
  const std::string_view word = fixed ? "anemometer_wind_10m" : "anemometer_wind_5m_reduced_to_10m";
  rows.push("wind_u_m_s", -s * std::sin(d), error, word);
  rows.push("wind_v_m_s", -s * std::cos(d), error, word);
}

// The row template of one file's reports: everything but the report's time
// and the row's own columns.
table::TableRow row_template(const Platform& platform, const table::RowProvenance& provenance) {
  table::TableRow base;
  base.source = "ndbc";
  // The identifier comes from the downloaded station table: made safe for
  // the unquoted CSV.
  base.station_id = table::safe_station_id(platform.id);
  base.latitude_deg = platform.lat;
  base.longitude_deg = platform.lon;
  base.elevation_m = 0;
  provenance.apply_to(base);
  return base;
}

void push_rows(const Report& report, bool fixed, table::TableRow& base, table::RowSink& sink,
               Counters& counters) {
  base.valid_time = report.time;
  RowMaker rows{base, sink};
  convert_pressure(report, rows, counters);
  convert_temperature(report, rows, counters);
  convert_dewpoint(report, rows, counters);
  convert_wind(report, fixed, rows, counters);
}

// The clock hour the report lies in, in whole hours since the epoch.
std::int64_t clock_hour_of(const Report& report) {
  return std::chrono::floor<std::chrono::hours>(report.time).time_since_epoch().count();
}

// The leading picks are ascending by hour and one per hour.
bool earlier_hour(const std::pair<std::int64_t, HourMatch>& a,
                  const std::pair<std::int64_t, HourMatch>& b) {
  return a.first < b.first;
}

// Picks gathered beyond twice the compacted ones (and this many more) are
// sorted in and reduced to one per hour.
constexpr std::size_t kCompactSlack = 1024;

}  // namespace

HourlySelection::HourlySelection(Instant start, Instant end, seconds match)
    : start_(start), end_(end), match_(match) {}

void HourlySelection::offer(const Report& report, Counters& counters) {
  mix();
  if (report.time < start_ - match_ || report.time > end_ + match_) return;
  ++counters.reports_in_window;
  const std::int64_t t = std::chrono::floor<seconds>(report.time.time_since_epoch()).count();
  const auto hour = static_cast<std::int64_t>(std::round(static_cast<double>(t) / 3600.0));
  const std::int64_t distance = std::llabs(t - kHourS * hour);
  if (distance > match_.count()) {
    ++counters.reports_not_nearest_hour;
    return;
  }
  const Instant top{seconds(kHourS * hour)};
  if (top < start_ || top > end_) return;
  // Reports of one hour mostly follow each other: the last pick is every
  // earlier report's rival, and the nearer one stays (the earlier on a tie).
  if (!picks_.empty() && picks_.back().first == hour) {
    ++counters.reports_not_nearest_hour;
    HourMatch& held = picks_.back().second;
    if (distance < held.distance_s) held = HourMatch{distance, report};
    return;
  }
  picks_.emplace_back(hour, HourMatch{distance, report});
  if (picks_.size() >= 2 * compacted_ + kCompactSlack) compact(counters);
}

void HourlySelection::settle(Counters& counters) {
  if (order_ != Order::mixed) {
    mix();  // joined parts are in order and one pick per hour already
    return;
  }
  compact(counters);
}

void HourlySelection::mix() {
  if (order_ == Order::down) std::reverse(picks_.begin(), picks_.end());
  if (order_ != Order::mixed) compacted_ = picks_.size();
  order_ = Order::mixed;
}

void HourlySelection::append(HourlySelection&& later, Counters& counters) {
  later.settle(counters);
  HourMap& part = later.picks_;
  if (part.empty()) return;
  if (order_ == Order::mixed && picks_.empty()) {
    picks_ = std::move(part);
    order_ = Order::one_part;
    return;
  }
  if (order_ != Order::mixed) {
    // The lowest and highest hours held.
    const std::int64_t low = order_ == Order::down ? picks_.back().first : picks_.front().first;
    const std::int64_t high = order_ == Order::down ? picks_.front().first : picks_.back().first;
    const bool after = high <= part.front().first;
    const bool before = part.back().first <= low;
    if (order_ != Order::down && after) {
      order_ = Order::up;
      join_part(part, false, counters);
      return;
    }
    if (order_ != Order::up && before) {
      if (order_ == Order::one_part) std::reverse(picks_.begin(), picks_.end());
      order_ = Order::down;
      join_part(part, true, counters);
      return;
    }
    mix();
  }
  picks_.insert(picks_.end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  part.clear();
  if (picks_.size() >= 2 * compacted_ + kCompactSlack) compact(counters);
}

void HourlySelection::reserve(std::size_t picks) {
  try {
    picks_.reserve(picks);
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
}

// The held pick of an hour both have is the earlier one in the file: it
// stays unless the part's is nearer.
void HourlySelection::join_part(HourMap& part, bool turned, Counters& counters) {
  auto add = [&](auto from, auto to) {
    if (from->first == picks_.back().first) {
      ++counters.reports_not_nearest_hour;
      HourMatch& held = picks_.back().second;
      if (from->second.distance_s < held.distance_s) held = from->second;
      ++from;
    }
    picks_.insert(picks_.end(), from, to);
  };
  if (turned) {
    add(part.rbegin(), part.rend());
  } else {
    add(part.begin(), part.end());
  }
  HourMap().swap(part);
}

// Sorts the picks by hour, keeping the file order of one hour's picks (the
// picks stand in file order among those of the same hour), and keeps of
// each hour the first nearest; every other counts as not nearest. The
// picks since the last compaction are put in order through their hours and
// places (not by moving the picks about), then merged in from the back.
void HourlySelection::compact(Counters& counters) {
  const std::size_t head = compacted_;
  const auto tail = picks_.begin() + static_cast<std::ptrdiff_t>(head);
  const bool in_order = std::is_sorted(tail, picks_.end(), earlier_hour) &&
                        (head == 0 || tail == picks_.end() || (tail - 1)->first <= tail->first);
  if (!in_order) {
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(picks_.size() - head);
    for (std::size_t i = head; i < picks_.size(); ++i) order.emplace_back(picks_[i].first, i);
    std::sort(order.begin(), order.end());
    HourMap later;
    later.reserve(order.size());
    for (const auto& [hour, i] : order) later.push_back(picks_[i]);
    // Of one hour, the picks before the tail stay in front.
    std::size_t a = head, b = later.size(), out = picks_.size();
    while (b > 0) {
      if (a > 0 && picks_[a - 1].first > later[b - 1].first) {
        picks_[--out] = picks_[--a];
      } else {
        picks_[--out] = later[--b];
      }
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < picks_.size(); ++i) {
    if (kept > 0 && picks_[kept - 1].first == picks_[i].first) {
      ++counters.reports_not_nearest_hour;
      HourMatch& held = picks_[kept - 1].second;
      if (picks_[i].second.distance_s < held.distance_s) held = picks_[i].second;
      continue;
    }
    if (kept != i) picks_[kept] = picks_[i];
    ++kept;
  }
  picks_.resize(kept);
  compacted_ = kept;
}

HourMap HourlySelection::finish(Counters& counters) && {
  settle(counters);
  return std::move(picks_);
}

HourMap select_hourly_reports(std::span<const Report> reports, Instant start, Instant end,
                              seconds match, Counters& counters) {
  HourlySelection selection(start, end, match);
  for (const Report& report : reports) selection.offer(report, counters);
  return std::move(selection).finish(counters);
}

void convert_report(const Report& report, const Platform& platform,
                    const table::RowProvenance& provenance, table::RowSink& sink,
                    Counters& counters) {
  ++counters.reports_kept;
  counters.reports_by_hour.add(clock_hour_of(report));
  table::TableRow base = row_template(platform, provenance);
  push_rows(report, platform.fixed, base, sink, counters);
}

void convert_hours(const HourMap& hours, const Platform& platform,
                   const table::RowProvenance& provenance, table::TableWriter& writer,
                   Counters& counters) {
  // The rows are made in parts of consecutive hours, each part counting the
  // values it leaves out apart; the counts are added up once all are made.
  const table::TableRow base = row_template(platform, provenance);
  const std::vector<std::size_t> starts = table::TableWriter::part_starts(hours.size());
  const std::size_t parts = starts.size() - 1;
  std::vector<Counters> left_out(parts);
  const auto make = [&](std::size_t part, table::RowSink& sink) {
    table::TableRow row = base;
    for (std::size_t i = starts[part]; i < starts[part + 1]; ++i) {
      push_rows(hours[i].second.report, platform.fixed, row, sink, left_out[part]);
    }
  };
  writer.push_parts(parts, make, counters.rows_by_variable);
  for (const Counters& c : left_out) counters.add(c);
  // Counted once the rows are handed over, while the writer still
  // writes the last of them. The clock hours come ascending (a report is at
  // most half an hour from its hour).
  for (const auto& [hour, match] : hours) {
    ++counters.reports_kept;
    counters.reports_by_hour.add(clock_hour_of(match.report));
  }
}

}  // namespace sl_obs::ndbc
