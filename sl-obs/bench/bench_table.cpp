// Renders 1,000,000 typical sounding rows into memory with the writer's
// line renderer, and streams them to a file as table commands do; and
// streams 1,000,000 wind rows of one kept row.
#include <benchmark/benchmark.h>

#include <cmath>

#include "sl_obs/detail/line_renderer.hpp"
#include "sl_obs/table.hpp"
#include "sl_testing/support.hpp"

namespace {

using namespace sl_obs::table;

// Hands `count` typical sounding rows to `take`, one after another.
template <class Take>
void typical_rows(std::size_t count, Take take) {
  Instant base = *sl_nexrad::s3::civil_utc(2010, 6, 1, 0, 0, 0);
  const char* variables[] = {"temperature_k", "dewpoint_k", "wind_u_ms", "wind_v_ms",
                             "geopotential_height_m"};
  for (std::size_t i = 0; i < count; ++i) {
    TableRow row;
    row.source = "igra2";
    row.station_id = "USM00070026";
    row.latitude_deg = 71.2889;
    row.longitude_deg = -156.7833;
    row.elevation_m = 12.0 + static_cast<double>(i % 30000);
    row.level_pa = 100000.0 - static_cast<double>(i % 99000);
    row.valid_time = base + std::chrono::seconds(i);
    row.variable = variables[i % 5];
    row.value = 250.0 + static_cast<double>(i % 700) / 10.0;
    row.error = 0.5;
    row.measurement = "sonde_level";
    row.nominal_time = base;
    row.received_time = base + std::chrono::hours(24);
    row.revision = "0123456789ab";
    take(std::move(row));
  }
}

// The bytes a finished write reports; a failed one stops the benchmark.
template <class Written>
std::uint64_t bytes_written(benchmark::State& state, const Written& written) {
  if (!written) state.SkipWithError(written.error().message.c_str());
  return written ? written->bytes : 0;
}

// Rows and megabytes per second of one million rows a run.
void count_rates(benchmark::State& state, std::uint64_t bytes) {
  state.counters["rows/s"] = benchmark::Counter(1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// The rows rendered into a text kept from one run to the next: the
// renderer alone, on the caller's thread.
void BM_RenderLines(benchmark::State& state) {
  // Room for the whole text (some 165 MB) from the start, so that every
  // run times the rendering and not the growth of the string.
  std::string text;
  text.reserve(std::size_t{192} << 20);
  for (auto _ : state) {
    text.clear();
    sl_obs::table::detail::LineRenderer lines;
    typical_rows(1'000'000, [&](TableRow&& row) { lines.append(text, row); });
    benchmark::DoNotOptimize(text.data());
  }
  count_rates(state, text.size());
}
BENCHMARK(BM_RenderLines)->Unit(benchmark::kMillisecond);

// Pushes into a streaming writer and finishes it: the whole of a table
// command's work on the table. The writer renders and writes on threads of
// its own, so it is timed by the clock on the wall.
void BM_StreamingPushAndFinish(benchmark::State& state) {
  sl_testing::TempDir dir;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    TableWriter writer(dir / "table.csv");
    VariableCounts counts;
    typical_rows(1'000'000, [&](TableRow&& row) { writer.push(std::move(row), counts); });
    auto written = writer.finish();
    bytes = bytes_written(state, written);
  }
  count_rates(state, bytes);
}
BENCHMARK(BM_StreamingPushAndFinish)->Unit(benchmark::kMillisecond)->UseRealTime();

// Streams 1,000,000 wind rows the caller keeps and changes from push to
// push, as sl_amv table does: full-precision values and positions that
// change every second row.
void BM_StreamingKeptRowAndFinish(benchmark::State& state) {
  sl_testing::TempDir dir;
  std::uint64_t bytes = 0;
  const Instant base = *sl_nexrad::s3::civil_utc(2024, 1, 2, 0, 0, 0);
  for (auto _ : state) {
    TableWriter writer(dir / "table.csv");
    VariableCounts counts;
    TableRow row;
    row.source = "goes-dmw";
    row.station_id = "G16-C14";
    row.measurement = "amv_assigned_pressure";
    row.published_time = base;
    row.revision = "0123456789ab";
    for (std::size_t i = 0; i < 500'000; ++i) {
      const double x = static_cast<double>(i);
      row.latitude_deg = -60 + std::fmod(x * 0.0137, 120.0);
      row.longitude_deg = -135 + std::fmod(x * 0.0291, 110.0);
      row.level_pa = 10000 + std::fmod(x * 7.3, 95000.0);
      row.elevation_m = 44330.76923076923 * (1 - std::pow(*row.level_pa / 101325, 0.19026));
      row.valid_time = base + std::chrono::seconds(i % 600);
      row.error = 3.0 + static_cast<double>(i % 3);
      row.variable = "wind_u_m_s";
      row.value = -12.5 * std::sin(x * 0.001);
      writer.push(row, counts);
      row.variable = "wind_v_m_s";
      row.value = -12.5 * std::cos(x * 0.001);
      writer.push(row, counts);
    }
    auto written = writer.finish();
    bytes = bytes_written(state, written);
  }
  count_rates(state, bytes);
}
BENCHMARK(BM_StreamingKeptRowAndFinish)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
