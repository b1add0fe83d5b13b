// NDBC decoding throughput: the real 41002.txt repeated to at least 50 MB
// (each copy's two header lines read as comments after the first), parsed,
// matched to the whole hours of its seven weeks and converted to rows.
//
//   build/sl-obs/bench_ndbc
//
// MB/s counts the platform file text; rows/s counts the table rows pushed.

#include <benchmark/benchmark.h>

#include "sl_nexrad/time.hpp"
#include "sl_obs/ndbc/hourly.hpp"
#include "sl_obs/ndbc/platform_file.hpp"
#include "sl_testing/support.hpp"

namespace {

namespace ndbc = sl_obs::ndbc;

constexpr std::size_t kMinimumBytes = 50'000'000;

const std::string& big_file() {
  static const std::string text = [] {
    const std::string one = sl_testing::slurp(sl_testing::sample("ndbc/41002.txt"));
    std::string all;
    all.reserve(kMinimumBytes + one.size());
    while (all.size() < kMinimumBytes) all += one;
    return all;
  }();
  return text;
}

void BM_ParseMatchConvert(benchmark::State& state) {
  const std::string& text = big_file();
  const ndbc::Platform buoy{"41002", 31.743, -74.955, false};
  const sl_obs::table::RowProvenance provenance{
      "f2cf1af6177f", {}, std::nullopt, std::nullopt, std::nullopt};
  const auto start = *sl_nexrad::s3::civil_utc(2018, 6, 17);
  const auto end = *sl_nexrad::s3::civil_utc(2018, 8, 1, 16);
  std::uint64_t rows = 0;
  for (auto _ : state) {
    ndbc::Counters counters;
    ndbc::PlatformFile file = ndbc::parse_platform_file(text, counters);
    ndbc::HourMap hours =
        ndbc::select_hourly_reports(file.reports, start, end, std::chrono::minutes(10), counters);
    sl_obs::table::CollectingSink sink;
    for (const auto& [hour, match] : hours) {
      ndbc::convert_report(match.report, buoy, provenance, sink, counters);
    }
    rows += sink.rows.size();
    benchmark::DoNotOptimize(sink.rows.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseMatchConvert)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  const std::string& text = big_file();
  for (auto _ : state) {
    ndbc::Counters counters;
    ndbc::PlatformFile file = ndbc::parse_platform_file(text, counters);
    benchmark::DoNotOptimize(file.reports.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// What one worker of `sl_ndbc table` does with its pieces: the data lines
// parsed and chosen from as they are read, no report held.
void BM_ParseAndSelect(benchmark::State& state) {
  const std::string& text = big_file();
  const std::size_t feed = text.find('\n');
  const auto layout = ndbc::platform_layout_of(text.substr(0, feed));
  const auto start = *sl_nexrad::s3::civil_utc(2018, 6, 17);
  const auto end = *sl_nexrad::s3::civil_utc(2018, 8, 1, 16);
  for (auto _ : state) {
    ndbc::Counters counters;
    ndbc::HourlySelection selection(start, end, std::chrono::minutes(10));
    ndbc::parse_report_lines(std::string_view(text).substr(feed + 1), *layout, counters,
                             [&](const ndbc::Report& r) { selection.offer(r, counters); });
    ndbc::HourMap hours = std::move(selection).finish(counters);
    benchmark::DoNotOptimize(hours.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndSelect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
