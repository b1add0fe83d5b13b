// IGRA2 decoding throughput: a station file of about 52 MB, made of the
// sample file's three soundings repeated with their dates moved on by two
// days per copy, read from a deflated zip, parsed and converted to rows.
//
//   build/sl-obs/bench_igra2
//
// MB/s counts the station text (or the zip for the text step); rows/s
// counts the table rows pushed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "sl_obs/igra2/sounding.hpp"
#include "sl_obs/igra2/station_file.hpp"
#include "sl_obs/igra2/zip.hpp"
#include "sl_testing/support.hpp"
#include "sl_testing/zip_builder.hpp"

namespace {

using namespace sl_obs::igra2;
using namespace std::chrono;

constexpr int kCopies = 3100;

std::string two(unsigned v) {
  char buf[3] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0};
  return buf;
}

// The sample's header lines with their date (columns 14-23) moved by `shift`.
std::string shifted(std::string_view text, days shift) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string line(text.substr(pos, end - pos));
    if (line.starts_with('#')) {
      int y = std::stoi(line.substr(13, 4));
      unsigned m = static_cast<unsigned>(std::stoi(line.substr(18, 2)));
      unsigned d = static_cast<unsigned>(std::stoi(line.substr(21, 2)));
      year_month_day moved{sys_days{year{y} / month{m} / day{d}} + shift};
      line.replace(13, 10,
                   std::to_string(static_cast<int>(moved.year())) + " " +
                       two(static_cast<unsigned>(moved.month())) + " " +
                       two(static_cast<unsigned>(moved.day())));
    }
    out += line;
    pos = end;
  }
  return out;
}

const std::string& station_text() {
  static const std::string text = [] {
    std::string bytes = sl_testing::slurp(sl_testing::sample("igra2/USM00070026-data.txt.zip"));
    std::string sample = *station_file_text(bytes, "sample");
    std::string out;
    out.reserve(sample.size() * kCopies);
    for (int k = 0; k < kCopies; ++k) out += shifted(sample, days{2 * k});
    return out;
  }();
  return text;
}

Instant window_start() { return *sl_nexrad::s3::civil_utc(2000, 1, 1); }
Instant window_end() { return *sl_nexrad::s3::civil_utc(2100, 1, 1); }

void BM_StationFileTextDeflated(benchmark::State& state) {
  const std::string zip = sl_testing::zip_archive(
      {{.name = "USM00070026-data.txt", .data = station_text(), .method = 8}});
  for (auto _ : state) {
    auto text = station_file_text(zip, "bench");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * station_text().size()));
  state.counters["zip_MB"] = static_cast<double>(zip.size()) / 1e6;
}

void BM_ParseStationFile(benchmark::State& state) {
  const std::string& text = station_text();
  for (auto _ : state) {
    Counters counters;
    auto soundings = parse_station_file(text, window_start(), window_end(), counters);
    benchmark::DoNotOptimize(soundings);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The table command's walk: soundings held as views into the text, then
// each one's levels read into one reused list.
void BM_ScanAndReadLevels(benchmark::State& state) {
  const std::string& text = station_text();
  std::vector<Level> levels;
  std::uint64_t read = 0;
  for (auto _ : state) {
    Counters counters;
    for (const HeldSounding& held :
         scan_station_file(text, window_start(), window_end(), counters)) {
      read_levels(held.data_lines, levels);
      read += levels.size();
    }
    benchmark::DoNotOptimize(levels.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["levels"] =
      benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
}

void BM_ParseAndConvert(benchmark::State& state) {
  const std::string& text = station_text();
  sl_obs::table::RowProvenance file;
  file.revision = "0123456789ab";
  std::uint64_t rows = 0;
  for (auto _ : state) {
    Counters counters;
    sl_obs::table::CollectingSink sink;
    for (const Sounding& s : parse_station_file(text, window_start(), window_end(), counters)) {
      convert_sounding(s, file, false, {}, sink, counters);
    }
    rows += sink.rows.size();
    benchmark::DoNotOptimize(sink.rows.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

// Conversion alone, the soundings parsed once and the sink's row storage
// kept from one iteration to the next (the first fills it).
void BM_ConvertIntoWarmSink(benchmark::State& state) {
  const std::string& text = station_text();
  Counters parsed;
  const auto soundings = parse_station_file(text, window_start(), window_end(), parsed);
  sl_obs::table::RowProvenance file;
  file.revision = "0123456789ab";
  sl_obs::table::CollectingSink sink;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    sink.rows.clear();
    Counters counters;
    for (const Sounding& s : soundings) {
      convert_sounding(s, file, false, {}, sink, counters);
    }
    rows += sink.rows.size();
    benchmark::DoNotOptimize(sink.rows.data());
  }
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_StationFileTextDeflated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseStationFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanAndReadLevels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertIntoWarmSink)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
