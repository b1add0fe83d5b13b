#pragma once
// The hourly choice of NDBC reports and their conversion into table rows:
// per whole hour of a window, the report nearest the top of the hour (within
// the match width) becomes up to five rows in SI units.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_obs/ndbc/counters.hpp"
#include "sl_obs/ndbc/platform_file.hpp"
#include "sl_obs/ndbc/station_table.hpp"
#include "sl_obs/table.hpp"

namespace sl_obs::ndbc {

/// The anemometer heights and sea roughness behind the buoy wind reduction.
inline constexpr double kBuoyHeightM = 5.0;
inline constexpr double kFixedHeightM = 10.0;
inline constexpr double kSeaRoughnessM = 0.0001;
/// ln(10 / 0.0001) / ln(5 / 0.0001): buoy wind speed scaled to 10 m by the
/// neutral log law over water.
inline constexpr double kBuoyFactorTo10m = 1.064062974521268;
inline constexpr std::string_view kReductionRule =
    "buoy winds scaled to 10 m by the neutral log law over water; fixed platforms (C-MAN, weather "
    "stations, towers) used as reported";

/// The fixed error of each row kind.
inline constexpr double kPressureError = 100.0;
inline constexpr double kTemperatureError = 1.5;
inline constexpr double kDewpointError = 2.0;
inline constexpr double kWindFixedError = 2.5;
inline constexpr double kWindBuoyError = 3.0;

/// The report kept for one hour and its distance from the hour in seconds.
struct HourMatch {
  std::int64_t distance_s = 0;
  Report report;
};

/// Kept reports by hour index (whole hours since the epoch), ascending, one
/// per hour.
using HourMap = std::vector<std::pair<std::int64_t, HourMatch>>;

/// The hourly choice made report by report in file order: for each hour of
/// [start, end], the report nearest its top within `match` (ties: the first
/// in file order). Parts of one file can be chosen from apart and joined in
/// file order. Reports within the window widened by `match` add to
/// "reports_in_window"; those too far from their hour or beaten by a nearer
/// one to "reports_not_nearest_hour". Holds about two entries per hour
/// chosen however the reports are ordered.
class HourlySelection {
 public:
  HourlySelection(Instant start, Instant end, std::chrono::seconds match);

  /// Takes the next report of the file.
  void offer(const Report& report, Counters& counters);
  /// Puts what was taken so far in hour order, one pick per hour, as a
  /// part's choice is before it is joined (so that it can be done on the
  /// part's own thread).
  void settle(Counters& counters);
  /// Takes what was chosen from the part of the file that follows.
  void append(HourlySelection&& later, Counters& counters);
  /// The picks held.
  std::size_t size() const { return picks_.size(); }
  /// Makes room for `picks` picks in all, when it can be had (a hint: a
  /// room that cannot be had is not made).
  void reserve(std::size_t picks);
  /// The reports kept, by hour.
  HourMap finish(Counters& counters) &&;

 private:
  /// How the picks came: offered or mixed (sorted by `compact`), or only
  /// joined from settled parts that each lay wholly after the one before
  /// (`up`) or wholly before it (`down`), as in a file in time order either
  /// way. Parts so joined need no sort: a `down` selection holds its picks
  /// descending, each part turned round onto the end, and turns them round
  /// once when it finishes.
  enum class Order { mixed, one_part, up, down };

  void compact(Counters& counters);
  /// Makes the picks of joined parts mixed ones, ascending.
  void mix();
  /// Adds the settled part, lying next to the picks in hour order, onto the
  /// end of them (turned round when the picks descend).
  void join_part(HourMap& part, bool turned, Counters& counters);

  Instant start_;
  Instant end_;
  std::chrono::seconds match_;
  HourMap picks_;
  std::size_t compacted_ = 0;  ///< the leading picks, ascending and one per hour
  Order order_ = Order::mixed;
};

/// The choice over one file's reports in file order.
HourMap select_hourly_reports(std::span<const Report> reports, Instant start, Instant end,
                              std::chrono::seconds match, Counters& counters);

/// Pushes the report's pressure, temperature, dew point and wind rows that
/// pass their ranges into `sink`, counting every value that does not become
/// a row.
void convert_report(const Report& report, const Platform& platform,
                    const table::RowProvenance& provenance, table::RowSink& sink,
                    Counters& counters);

/// convert_report for each kept report of one file in ascending hour order.
void convert_hours(const HourMap& hours, const Platform& platform,
                   const table::RowProvenance& provenance, table::TableWriter& writer,
                   Counters& counters);

}  // namespace sl_obs::ndbc
