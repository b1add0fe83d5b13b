/*
 * Checks the path from station reports to hourly table rows. A selection first keeps, for each
 * clock hour in a window, the report nearest to it, and conversion then turns each kept report
 * into rows in SI units while counters record what was dropped and why. The faster routes,
 * selection in joined parts and conversion of all hours through a table writer, are held to the
 * results of simple ones that take a report at a time. Hour counts are compared with a plain map.
 */
#include "sl_obs/ndbc/hourly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "sl_nexrad/time.hpp"
#include "sl_testing/support.hpp"

namespace ndbc = sl_obs::ndbc;
namespace s3 = sl_nexrad::s3;
using std::chrono::minutes;

namespace {

// A time of the day the reports fall on.
s3::Instant day_at(unsigned h, unsigned mi, unsigned s = 0) {
  return *s3::civil_utc(2024, 5, 20, h, mi, s);
}

// Selection looks at times alone, so every measured value is left empty.
ndbc::Report report_at(s3::Instant t) { return ndbc::Report{.time = t}; }

// Whole hours since the epoch, the number by which the hour map is keyed.
std::int64_t hour_index(unsigned h) {
  return std::chrono::floor<std::chrono::hours>(day_at(h, 0)).time_since_epoch().count();
}

struct MatchCase {
  std::string_view what;
  std::vector<s3::Instant> reports;
  s3::Instant start, end;
  int match_minutes;
  std::map<unsigned, s3::Instant> kept;  // by hour of the day
  std::uint64_t in_window, not_nearest;
};

TEST(NdbcHourly, SelectsTheNearestReportPerHour) {
  // The window is widened by the match distance at both ends, and both ends count as inside. A
  // report belongs to the hour it rounds to: 12:40 goes to 13:00, is 20 minutes off and counts as
  // not nearest. 12:31 also rounds to 13:00, but that hour lies past the end at 12:15, so the
  // report counts as in the window and nowhere else. At 12:10:01 the distance is 601 seconds
  // against 600 allowed.
  const MatchCase cases[] = {
      {"equally near: the first in the file wins",
       {day_at(12, 10), day_at(11, 50)},
       day_at(12, 0),
       day_at(12, 0),
       10,
       {{12, day_at(12, 10)}},
       2,
       1},
      {"equally near, the other order",
       {day_at(11, 50), day_at(12, 10)},
       day_at(12, 0),
       day_at(12, 0),
       10,
       {{12, day_at(11, 50)}},
       2,
       1},
      {"a nearer report displaces",
       {day_at(12, 10), day_at(12, 2), day_at(11, 59)},
       day_at(12, 0),
       day_at(12, 0),
       10,
       {{12, day_at(11, 59)}},
       3,
       2},
      {"20 minutes off its hour is no match",
       {day_at(12, 40)},
       day_at(12, 0),
       day_at(14, 0),
       10,
       {},
       1,
       1},
      {"half past belongs to the next hour",
       {day_at(11, 30), day_at(11, 29)},
       day_at(10, 0),
       day_at(13, 0),
       30,
       {{12, day_at(11, 30)}, {11, day_at(11, 29)}},
       2,
       0},
      {"exactly M off is kept, one second past is the window edge",
       {day_at(12, 10), day_at(12, 11)},
       day_at(12, 0),
       day_at(12, 0),
       10,
       {{12, day_at(12, 10)}},
       1,
       0},
      {"before the window but its hour inside",
       {day_at(11, 52)},
       day_at(12, 0),
       day_at(13, 0),
       10,
       {{12, day_at(11, 52)}},
       1,
       0},
      {"inside the widened window, hour outside",
       {day_at(12, 31)},
       day_at(11, 0),
       day_at(12, 15),
       30,
       {},
       1,
       0},
      {"M off and past its hour", {day_at(12, 10, 1)}, day_at(12, 0), day_at(13, 0), 10, {}, 1, 1},
  };
  for (const MatchCase& c : cases) {
    std::vector<ndbc::Report> reports;
    for (s3::Instant t : c.reports) reports.push_back(report_at(t));
    ndbc::Counters counters;
    ndbc::HourMap hours =
        ndbc::select_hourly_reports(reports, c.start, c.end, minutes(c.match_minutes), counters);
    std::map<unsigned, s3::Instant> kept;
    for (const auto& [hour, match] : hours) {
      // Subtracting the day's first hour turns the key back into an hour of the day.
      kept[static_cast<unsigned>(hour - hour_index(0))] = match.report.time;
    }
    EXPECT_EQ(kept, c.kept) << c.what;
    EXPECT_EQ(counters.reports_in_window, c.in_window) << c.what;
    EXPECT_EQ(counters.reports_not_nearest_hour, c.not_nearest) << c.what;
  }
}

// The last field decides how wind is treated. With true the speed is taken as measured at 10 m,
// and with false it is first multiplied by the factor that brings it to 10 m.
const ndbc::Platform kFixed{"BURL1", 28.9, -89.4, true};
const ndbc::Platform kBuoy{"41002", 31.7, -74.9, false};

struct ConvertedReport {
  sl_obs::table::CollectingSink sink;
  ndbc::Counters counters;
};

ConvertedReport convert(const ndbc::Report& r, const ndbc::Platform& p = kFixed) {
  ConvertedReport out;
  // The first value comes back as the revision of each row, and the last two as its published and
  // received times.
  const sl_obs::table::RowProvenance provenance{
      "0123456789ab", {}, std::nullopt, day_at(13, 0), day_at(13, 5)};
  ndbc::convert_report(r, p, provenance, out.sink, out.counters);
  return out;
}

TEST(NdbcHourly, RowsOfOneReport) {
  // The values are direction, speed, pressure, air temperature and dew point. Dew point and air
  // are equal here, which is still allowed, so all five rows appear.
  ConvertedReport c = convert(ndbc::Report{90.0, 10.0, 1013.2, 25.0, 25.0, day_at(11, 55)});
  ASSERT_EQ(c.sink.rows.size(), 5u);
  const auto& rows = c.sink.rows;
  EXPECT_EQ(rows[0].variable, "surface_pressure_pa");
  // Multiplying 1013.2 by 100 may not land on the exact double for 101320, so this comparison
  // allows a few units of rounding.
  EXPECT_DOUBLE_EQ(rows[0].value, 101320.0);
  EXPECT_EQ(rows[0].measurement, "sea_level_pressure");
  EXPECT_EQ(rows[0].error, 100.0);
  EXPECT_EQ(rows[1].variable, "temperature_k");
  EXPECT_EQ(rows[1].value, 25.0 + 273.15);
  EXPECT_EQ(rows[2].variable, "dewpoint_k");
  EXPECT_EQ(rows[2].measurement, "platform_dewpoint");
  EXPECT_EQ(rows[3].variable, "wind_u_m_s");
  // Direction is where the wind comes from, so 90 degrees blows towards the west and u is
  // negative.
  EXPECT_EQ(rows[3].value, -10.0);
  // The cosine of 90 degrees is about 6.1e-17 in double arithmetic, not zero, and the row keeps
  // that remainder times -10.
  EXPECT_EQ(rows[4].value, -6.123233995736766e-16);
  EXPECT_EQ(rows[4].error, 2.5);
  EXPECT_EQ(rows[4].measurement, "anemometer_wind_10m");
  for (const auto& row : rows) {
    EXPECT_EQ(row.source, "ndbc");
    EXPECT_EQ(row.station_id, "BURL1");
    EXPECT_EQ(row.valid_time, day_at(11, 55));
    EXPECT_FALSE(row.nominal_time);
    EXPECT_EQ(row.published_time, day_at(13, 0));
    EXPECT_EQ(row.received_time, day_at(13, 5));
    EXPECT_EQ(row.revision, "0123456789ab");
    EXPECT_FALSE(row.level_pa);
  }
  EXPECT_EQ(c.counters.reports_kept, 1u);
  // The clock hour the report lies in, not the hour it was chosen for.
  using ByText = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(c.counters.reports_by_hour.by_text(), (ByText{{"2024-05-20T11:00:00", 1}}));
  EXPECT_EQ(c.sink.counts.at("wind_v_m_s"), 1u);
}

TEST(NdbcHourly, BuoyWindIsReducedTo10m) {
  ConvertedReport c =
      convert(ndbc::Report{.wdir = 90.0, .wspd = 10.0, .time = day_at(12, 0)}, kBuoy);
  ASSERT_EQ(c.sink.rows.size(), 2u);
  // The factor is ln(100000) / ln(50000), about 1.06406, applied to a speed of 10 before it is
  // split into components.
  EXPECT_EQ(c.sink.rows[0].value, -10.64062974521268);
  EXPECT_EQ(c.sink.rows[0].error, 3.0);
  EXPECT_EQ(c.sink.rows[1].measurement, "anemometer_wind_5m_reduced_to_10m");
  // Written as the same product so that the doubles can be compared exactly.
  EXPECT_EQ(c.sink.rows[1].value, -10.0 * ndbc::kBuoyFactorTo10m * std::cos(M_PI / 2));
  // Pressure, temperature and dew point are absent, one count for each.
  EXPECT_EQ(c.counters.values_underivable, 3u);
  // The constant is the log-law ratio it stands for.
  EXPECT_NEAR(std::log(10 / 0.0001) / std::log(5 / 0.0001), ndbc::kBuoyFactorTo10m, 1e-15);
}

struct ValueCase {
  std::string_view what;
  ndbc::Report report;
  std::vector<std::string> variables;
  // A pointer to member lets each case name the counter it is about, so one loop serves them all.
  std::uint64_t ndbc::Counters::*counter;
  std::uint64_t count;
};

TEST(NdbcHourly, RangesAndTheDewpointRule) {
  using C = ndbc::Counters;
  // A missing input counts once for each of four quantities: pressure, temperature, dew point and
  // wind, with direction and speed together as one. Pressure alone therefore leaves 3, and a
  // direction without a speed leaves all 4. A dew point above the air temperature is dropped while
  // the temperature stays, and air out of range does not take the dew point with it.
  const ValueCase cases[] = {
      {"low pressure", {.pres = 449.9}, {}, &C::values_pressure_out_of_range, 1},
      {"high pressure", {.pres = 1080.1}, {}, &C::values_pressure_out_of_range, 1},
      {"999 hPa is a value", {.pres = 999.0}, {"surface_pressure_pa"}, &C::values_underivable, 3},
      {"dew point above the air",
       {.atmp = 25.0, .dewp = 25.1},
       {"temperature_k"},
       &C::values_dewpoint_above_temperature,
       1},
      {"dew point at the air",
       {.atmp = 25.0, .dewp = 25.0},
       {"temperature_k", "dewpoint_k"},
       &C::values_dewpoint_above_temperature,
       0},
      {"hot air out of range, dew point kept",
       {.atmp = 80.0, .dewp = 30.0},
       {"dewpoint_k"},
       &C::values_temperature_out_of_range,
       1},
      {"dew point out of range", {.dewp = 50.0}, {}, &C::values_dewpoint_out_of_range, 1},
      {"direction and speed both bad",
       {.wdir = 400.0, .wspd = 200.0},
       {},
       &C::values_wind_direction_out_of_range,
       1},
      {"speed bad", {.wdir = 360.0, .wspd = 150.5}, {}, &C::values_wind_speed_out_of_range, 1},
      {"nothing at all", {}, {}, &C::values_underivable, 4},
      {"direction alone", {.wdir = 10.0}, {}, &C::values_underivable, 4},
  };
  for (const ValueCase& c : cases) {
    ConvertedReport out = convert(c.report);
    std::vector<std::string> variables;
    for (const auto& row : out.sink.rows) variables.push_back(row.variable);
    EXPECT_EQ(variables, c.variables) << c.what;
    EXPECT_EQ(out.counters.*c.counter, c.count) << c.what;
    // A report counts as kept even when none of its values gives a row.
    EXPECT_EQ(out.counters.reports_kept, 1u) << c.what;
  }
  // Only the direction counts when both wind values are bad.
  EXPECT_EQ(convert({.wdir = 400.0, .wspd = 200.0}).counters.values_wind_speed_out_of_range, 0u);
}

TEST(NdbcHourly, StationIdFromTheTableIsMadeSafe) {
  // A comma or a quote would disturb a row of comma-separated text, so each becomes an underscore.
  ConvertedReport c = convert({.pres = 1000.0}, ndbc::Platform{"A,B\"1", 1, 2, true});
  ASSERT_EQ(c.sink.rows.size(), 1u);
  EXPECT_EQ(c.sink.rows[0].station_id, "A_B_1");
}

// The rule as one map, report by report: each hour keeps the first of its
// nearest reports, and every other report of the hour counts as not nearest.
struct Reference {
  std::map<std::int64_t, ndbc::HourMatch> hours;
  std::uint64_t in_window = 0, not_nearest = 0;
};

Reference reference_choice(const std::vector<ndbc::Report>& reports, s3::Instant start,
                           s3::Instant end, minutes match) {
  Reference out;
  const std::int64_t width = std::chrono::seconds(match).count();
  for (const ndbc::Report& r : reports) {
    // Both comparisons are strict, so a report exactly on a widened edge is still in the window.
    if (r.time < start - match || r.time > end + match) continue;
    ++out.in_window;
    const std::int64_t t =
        std::chrono::floor<std::chrono::seconds>(r.time.time_since_epoch()).count();
    // Halves round away from zero, which for times after 1970 sends half past to the next hour, as
    // selection must.
    const auto hour = static_cast<std::int64_t>(std::round(static_cast<double>(t) / 3600.0));
    const std::int64_t distance = std::llabs(t - 3600 * hour);
    if (distance > width) {
      ++out.not_nearest;
      continue;
    }
    const s3::Instant top{std::chrono::seconds(3600 * hour)};
    // The hour lies outside the unwidened window. The report has been counted as in the window
    // already and is not counted as not nearest.
    if (top < start || top > end) continue;
    auto [it, inserted] = out.hours.try_emplace(hour, ndbc::HourMatch{distance, r});
    if (inserted) continue;
    // Whichever of the two reports loses, the newcomer or the one held, exactly one is added to
    // the count.
    ++out.not_nearest;
    // Strictly less, so that of two equally near reports the earlier in the input stays.
    if (distance < it->second.distance_s) it->second = ndbc::HourMatch{distance, r};
  }
  return out;
}

// Reports whose minutes and order come from a small generator: many share
// an hour and a distance, so ties and displacements are frequent. Order 0
// is random; 1 ascends in steps of 7 minutes, 2 in steps of 10 from 5
// past (the reports 5 minutes either side of an hour tie); -1 and -2 are
// those reversed, as platform files run newest first.
std::vector<ndbc::Report> generated_reports(std::size_t count, std::uint32_t seed, int order) {
  std::vector<ndbc::Report> out;
  std::uint32_t x = seed;
  const s3::Instant base = day_at(0, 0);
  for (std::size_t i = 0; i < count; ++i) {
    // Unsigned arithmetic wraps at 32 bits, which is well defined and gives the same sequence
    // everywhere.
    x = x * 1664525u + 1013904223u;
    // The lowest bits of such a generator repeat in short cycles, so they are shifted away. The
    // result is a minute within 3000 hours.
    const auto minute = static_cast<int>(x >> 8) % (60 * 3000);
    const int steady =
        std::abs(order) == 2 ? 5 + static_cast<int>(i) * 10 : static_cast<int>(i) * 7;
    const s3::Instant t = base + minutes(order == 0 ? minute : steady);
    // The index stored as wind direction makes every report distinct. Without it, keeping the
    // wrong one of two reports with the same time would go unnoticed.
    out.push_back(ndbc::Report{static_cast<double>(i), std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, t});
  }
  if (order < 0) std::reverse(out.begin(), out.end());
  return out;
}

TEST(NdbcHourly, PartsChosenApartAndJoinedMatchTheWholeChoice) {
  const s3::Instant start = day_at(2, 0);
  const s3::Instant end = start + std::chrono::hours(2500);
  for (int order : {0, 1, -1, 2, -2}) {
    // With 14004 reports in steps of 10 minutes, the halves meet between indices 7001 and 7002.
    // These lie at 70015 and 70025 minutes, five minutes either side of hour 1167, so the tie must
    // be settled when the parts are joined. The same pair meets there in the reversed order.
    const std::vector<ndbc::Report> reports =
        generated_reports(order == 2 || order == -2 ? 14004 : 20000, 7u + order, order);
    const Reference want = reference_choice(reports, start, end, minutes(10));
    ASSERT_GT(want.hours.size(), 2000u);  // beyond what the selection holds before it compacts
    // In steps of 10 minutes, halves of 14,004 reports split a tie.
    for (std::size_t parts : {1, 2, 3, 64, 1000}) {
      ndbc::Counters counters;
      ndbc::HourlySelection whole(start, end, minutes(10));
      for (std::size_t p = 0; p < parts; ++p) {
        ndbc::HourlySelection part(start, end, minutes(10));
        // Each part starts where the one before it ended, so integer division leaves no gap or
        // overlap and the last part ends at the last report.
        const std::size_t from = reports.size() * p / parts;
        const std::size_t to = reports.size() * (p + 1) / parts;
        for (std::size_t i = from; i < to; ++i) part.offer(reports[i], counters);
        // Parts must be joined in input order, because on a tie the report already held wins. The
        // same counters go to every step, since a join can drop reports too.
        whole.append(std::move(part), counters);
      }
      const ndbc::HourMap got = std::move(whole).finish(counters);
      // Has to stop the test on a mismatch, as the loop below advances through the expected map
      // without checking for its end.
      ASSERT_EQ(got.size(), want.hours.size()) << order << " " << parts;
      auto expected = want.hours.begin();
      for (const auto& [hour, match] : got) {
        EXPECT_EQ(hour, expected->first);
        EXPECT_EQ(match.distance_s, expected->second.distance_s);
        EXPECT_EQ(match.report, expected->second.report) << order << " " << parts << " " << hour;
        ++expected;
      }
      EXPECT_EQ(counters.reports_in_window, want.in_window) << order << " " << parts;
      EXPECT_EQ(counters.reports_not_nearest_hour, want.not_nearest) << order << " " << parts;
    }
  }
}

TEST(NdbcHourly, ConvertingAllHoursIsConvertingEachReport) {
  // The four reports go to hours 12, 13, 14 and 15. The second has a dew point above its air
  // temperature, and the third has no pressure and a direction of 400.
  ndbc::Counters chosen;
  const ndbc::HourMap hours = ndbc::select_hourly_reports(
      std::vector<ndbc::Report>{
          {90.0, 10.0, 1013.2, 25.0, 20.0, day_at(11, 55)},
          {90.0, 10.0, 1013.2, 25.0, 26.0, day_at(13, 5)},
          {400.0, 10.0, std::nullopt, 25.0, 20.0, day_at(13, 55)},
          {90.0, 10.0, 1013.2, 25.0, 20.0, day_at(15, 0)},
      },
      day_at(10, 0), day_at(16, 0), minutes(10), chosen);
  const sl_obs::table::RowProvenance provenance{
      "0123456789ab", {}, std::nullopt, day_at(13, 0), day_at(13, 5)};
  sl_testing::TempDir dir;
  for (const ndbc::Platform& platform : {kFixed, kBuoy}) {
    ConvertedReport each;
    for (const auto& [hour, match] : hours) {
      ndbc::convert_report(match.report, platform, provenance, each.sink, each.counters);
    }
    ConvertedReport all;
    // Counts already there (from another file) are added to.
    all.counters.reports_by_hour.add(hour_index(13), 2);
    // Both sides get the same starting count. The reports of 13:05 and 13:55 both lie in clock
    // hour 13, which brings it to 2 + 2 = 4.
    each.counters.reports_by_hour.add(hour_index(13), 2);
    sl_obs::table::TableWriter writer(dir / "t.csv");
    ndbc::convert_hours(hours, platform, provenance, writer, all.counters);
    // The writer has to be finished before the file is read back.
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(sl_testing::slurp(dir / "t.csv"), each.sink.text());
    EXPECT_EQ(all.counters.reports_by_hour, each.counters.reports_by_hour);
    // Compares the tally made by convert_hours with the one the collecting sink keeps for itself.
    EXPECT_EQ(all.counters.rows_by_variable, each.sink.counts);
    EXPECT_EQ(all.counters.reports_kept, 4u);
    EXPECT_EQ(all.counters.values_underivable, each.counters.values_underivable);
    EXPECT_EQ(all.counters.values_wind_direction_out_of_range, 1u);
    EXPECT_EQ(all.counters.values_dewpoint_above_temperature, 1u);
  }
}

// Thousands of hours are made into rows in several parts on the streaming
// writer's threads: the file and every counter are those of one report
// after another, values out of range and missing ones spread over parts.
TEST(NdbcHourly, ConvertingManyHoursStreamedIsConvertingEachReport) {
  std::vector<ndbc::Report> reports;
  for (int h = 0; h < 9'000; ++h) {
    // The remainders have different periods, so faults fall on changing combinations of values.
    // Directions reach 450 degrees, and the dew point sometimes passes the air temperature: at h =
    // 17 it is 20 - 0 + 2 = 22 against 25 - 4 = 21. The time is at most 4 minutes past the hour,
    // within the 10 allowed.
    ndbc::Report r{90.0 + h % 7 * 60.0,   h % 11 * 3.7,
                   1013.2 - h % 50,       25.0 - h % 13,
                   20.0 - h % 17 + h % 5, day_at(0, 0) + std::chrono::hours(h) + minutes(h % 5)};
    if (h % 9 == 0) r.pres.reset();
    if (h % 31 == 0) r.dewp = 80.0;
    reports.push_back(r);
  }
  ndbc::Counters chosen;
  const ndbc::HourMap hours = ndbc::select_hourly_reports(
      reports, day_at(0, 0), day_at(0, 0) + std::chrono::hours(9'000), minutes(10), chosen);
  // One report per hour, all of them matched. If selection dropped any, the count of 9000 kept
  // reports below could not hold.
  ASSERT_EQ(hours.size(), reports.size());
  const sl_obs::table::RowProvenance provenance{"0123456789ab", "", std::nullopt, day_at(13, 0),
                                                std::nullopt};
  sl_testing::TempDir dir;
  for (const ndbc::Platform& platform : {kFixed, kBuoy}) {
    ConvertedReport each;
    for (const auto& [hour, match] : hours) {
      ndbc::convert_report(match.report, platform, provenance, each.sink, each.counters);
    }
    ndbc::Counters all;
    sl_obs::table::TableWriter writer(dir / "t.csv");
    ndbc::convert_hours(hours, platform, provenance, writer, all);
    ASSERT_TRUE(writer.finish());
    // Compared inside EXPECT_TRUE so that a failure does not print two files of many thousand
    // rows.
    EXPECT_TRUE(sl_testing::slurp(dir / "t.csv") == each.sink.text());
    EXPECT_EQ(writer.row_count(), each.sink.rows.size());
    EXPECT_EQ(all.reports_by_hour, each.counters.reports_by_hour);
    EXPECT_EQ(all.rows_by_variable, each.sink.counts);
    EXPECT_EQ(all.reports_kept, 9'000u);
    EXPECT_EQ(all.values_underivable, each.counters.values_underivable);
    EXPECT_EQ(all.values_wind_direction_out_of_range,
              each.counters.values_wind_direction_out_of_range);
    // Makes sure the equality above did not merely compare two zeros.
    EXPECT_GT(all.values_wind_direction_out_of_range, 0u);
    EXPECT_EQ(all.values_dewpoint_out_of_range, each.counters.values_dewpoint_out_of_range);
    EXPECT_GT(all.values_dewpoint_out_of_range, 0u);
    EXPECT_EQ(all.values_dewpoint_above_temperature,
              each.counters.values_dewpoint_above_temperature);
    EXPECT_EQ(all.values_pressure_out_of_range, each.counters.values_pressure_out_of_range);
    EXPECT_EQ(all.values_temperature_out_of_range, each.counters.values_temperature_out_of_range);
    EXPECT_EQ(all.values_wind_speed_out_of_range, each.counters.values_wind_speed_out_of_range);
  }
}

// Hours counted in file-like runs in any order come out ascending, one
// entry per hour, with the sums a map would hold.
TEST(NdbcHourCounts, AnyOrderSumsAsAMap) {
  struct Case {
    std::string_view what;
    std::vector<std::int64_t> hours;
  };
  std::vector<std::int64_t> runs, backwards, scattered;
  for (int file = 0; file < 40; ++file) {
    // The first three files give 0, 2, 4 and so on, then 1, 3, 5, then 2, 4, 6. Later runs thus
    // fall between or on top of hours already counted.
    for (int h = 0; h < 300; ++h) runs.push_back(h * 2 + file % 3);  // overlapping runs
    // Starts at 40000 and steps down by 1000 per file, so each run ascends but lies wholly before
    // the one added last.
    for (int h = 0; h < 300; ++h) backwards.push_back((40 - file) * 1000 + h);
  }
  // 7919 and 4001 share no factor, so every hour from -2000 to 2000 comes up once in each 4001
  // steps. Over 20000 steps that is four or five times each, far apart in the order of adding.
  for (std::int64_t i = 0; i < 20'000; ++i) scattered.push_back(i * 7919 % 4001 - 2000);
  const Case cases[] = {
      {"ascending runs that overlap", runs},
      {"each run before the last", backwards},
      {"scattered, negative hours too", scattered},
      {"one hour again and again", std::vector<std::int64_t>(5'000, 42)},
      {"none", {}},
  };
  for (const Case& c : cases) {
    ndbc::HourCounts counts;
    std::map<std::int64_t, std::uint64_t> expected;
    for (std::size_t i = 0; i < c.hours.size(); ++i) {
      // The amounts cycle through 1, 2 and 3, so a lost or doubled addition changes the sum. Hour
      // 42 added 5000 times gives 1666 x 6 + 1 + 2 = 9999.
      counts.add(c.hours[i], i % 3 + 1);
      expected[c.hours[i]] += i % 3 + 1;
    }
    // The map is already ascending with one entry per hour, so this equality checks order and
    // merging as well as the sums.
    const ndbc::HourCounts::Entries want(expected.begin(), expected.end());
    EXPECT_EQ(counts.entries(), want) << c.what;
    EXPECT_EQ(counts.empty(), c.hours.empty()) << c.what;
  }
}

}  // namespace
