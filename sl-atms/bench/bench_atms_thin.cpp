// Thinning a decoded directory of 3,072 scans (64 builder pairs of 48
// scans) onto 181 rings one degree apart, 360 longitude cells and 60 s
// bins. The byte rate counts the array files read; beams/s is reported too.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "sl_atms/decode.hpp"
#include "sl_atms/thin.hpp"
#include "sl_testing/atms_granules.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& decoded_dir() {
  static const fs::path dir = [] {
    const fs::path in = fs::temp_directory_path() / "sl-atms-bench-64x48";
    const fs::path out = fs::temp_directory_path() / "sl-atms-bench-thin-in";
    if (!fs::exists(in / "pairs.txt")) sl_testing::atms::write_pairs(in, 64, 48, false);
    std::vector<sl_atms::Pair> pairs;
    for (std::size_t i = 0; i < 64; ++i) {
      const std::string stamp = "npp_d20231114_t" + std::to_string(1000000 + i);
      pairs.emplace_back((in / ("SATMS_" + stamp + ".h5")).string(),
                         (in / ("GATMO_" + stamp + ".h5")).string());
    }
    // The pairs are decoded in children of the built program, as in a real
    // run (this binary serves no child role).
    sl_atms::DecodeSettings settings;
    settings.worker.program = SL_ATMS_PROGRAM;
    auto record = sl_atms::decode(out.string(), pairs, {}, settings);
    if (!record) {
      std::fprintf(stderr, "bench_atms_thin: %s\n", record.error().message.c_str());
      std::exit(1);
    }
    return out;
  }();
  return dir;
}

void BM_thin(benchmark::State& state) {
  const fs::path& in = decoded_dir();
  sl_atms::ThinOptions options;
  for (int lat = -90; lat <= 90; ++lat) options.latitudes.push_back(lat);
  options.nlon = 360;
  options.bin_s = 60;
  options.origin_unix_s = 1321393563;  // the builder's first beam time
  std::int64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(in)) {
    if (entry.path().filename() != "metadata.json")
      bytes += static_cast<std::int64_t>(entry.file_size());
  }
  bytes -= static_cast<std::int64_t>(fs::file_size(in / "granule_index.i4"));
  const fs::path out = fs::temp_directory_path() / "sl-atms-bench-thin-out";
  std::uint64_t beams = 0;
  for (auto _ : state) {
    auto record = sl_atms::thin(out.string(), in.string(), options, {});
    if (!record) state.SkipWithError(record.error().message.c_str());
    beams = record ? record->beams_in : 0;
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["beams_per_s"] =
      benchmark::Counter(static_cast<double>(beams), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_thin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
