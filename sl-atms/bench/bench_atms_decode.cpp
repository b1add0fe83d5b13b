// Decoding builder granule pairs with 1, 2, 4 and 8 workers: 64 pairs of
// 48 scans and 4 pairs of 768 scans, each contiguous and deflated. The
// byte rate counts the HDF5 files read. The children are the built reader,
// sl_atms_reader, started as a real run starts them.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>

#include "sl_atms/decode.hpp"
#include "sl_testing/atms_granules.hpp"

namespace fs = std::filesystem;

namespace {

// One set of input pairs with the summed size of its SDR and GEO files, which becomes the bytes
// per iteration in the reported rate.
struct Set {
  std::vector<sl_atms::Pair> pairs;
  std::int64_t bytes = 0;
};

const Set& pair_set(std::size_t pairs, std::size_t scans, bool deflate) {
  // Kept for the whole process, so the four worker counts share one set; map nodes do not move, so
  // returned references survive later insertions.
  static std::map<std::tuple<std::size_t, std::size_t, bool>, Set> sets;
  auto [it, fresh] = sets.try_emplace({pairs, scans, deflate});
  if (fresh) {
    const fs::path dir =
        fs::temp_directory_path() / ("sl-atms-bench-" + std::to_string(pairs) + "x" +
                                     std::to_string(scans) + (deflate ? "z" : ""));
    // A directory left by an earlier run is reused if it holds pairs.txt; delete it after changing
    // what write_pairs produces.
    if (!fs::exists(dir / "pairs.txt")) sl_testing::atms::write_pairs(dir, pairs, scans, deflate);
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::string stamp = "npp_d20231114_t" + std::to_string(1000000 + i);
      sl_atms::Pair pair{(dir / ("SATMS_" + stamp + ".h5")).string(),
                         (dir / ("GATMO_" + stamp + ".h5")).string()};
      it->second.bytes +=
          static_cast<std::int64_t>(fs::file_size(pair.first) + fs::file_size(pair.second));
      it->second.pairs.push_back(std::move(pair));
    }
  }
  return it->second;
}

void BM_decode(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const bool deflate = state.range(1) != 0;
  const auto workers = static_cast<unsigned>(state.range(2));
  // Both sizes hold 3,072 scans (4 x 768 or 64 x 48), so they differ in granule size, not in total
  // work. Building the files happens before the timed loop.
  const Set& set = large ? pair_set(4, 768, deflate) : pair_set(64, 48, deflate);
  const fs::path out = fs::temp_directory_path() / "sl-atms-bench-out";
  for (auto _ : state) {
    sl_atms::DecodeSettings settings;
    settings.workers = workers;
    settings.worker.program = SL_ATMS_PROGRAM;
    auto record = sl_atms::decode(out.string(), set.pairs, {}, settings);
    if (!record) state.SkipWithError(record.error().message.c_str());
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
}

// Gives 2 x 2 x 4 = 16 runs. Wall time is used because decoding happens in worker threads and
// child processes, which the main thread's CPU time misses.
BENCHMARK(BM_decode)
    ->ArgNames({"768scans", "deflate", "workers"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever remains is a mistyped option
  // and ends the program with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
