// The table road of sl_amv over generated granules: cmd_table with and
// without thinning over four netCDF-4 granules of 300,000 vectors each
// (deflate + shuffle, about 20 MB together), read_dmw_granule alone and
// the four granules through the contained worker alone.
// Throughput is reported as vectors and bytes per second. It also writes
// the granules the end-to-end script table_bench.sh runs the program over.

#include <benchmark/benchmark.h>
#include <netcdf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands.hpp"
#include "granule_worker.hpp"
#include "sl_sat/dmw.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kVectors = 300'000;
constexpr int kGranules = 4;

// A small linear congruential generator, so every run writes the same data.
struct Lcg {
  std::uint64_t state = 88172645463325252ull;
  double next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
};

void check(int status) {
  if (status != NC_NOERR) throw std::runtime_error(nc_strerror(status));
}

void write_granule(const fs::path& path, std::uint64_t seed) {
  Lcg rng{seed};
  int nc = -1, dim = -1;
  check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc));
  check(nc_def_dim(nc, "nMeasures", kVectors, &dim));
  struct Var {
    const char* name;
    nc_type type;
    double lo, hi;
    int id = -1;
  };
  std::vector<Var> vars = {{"lat", NC_FLOAT, -70, 70},
                           {"lon", NC_FLOAT, -160, -20},
                           {"pressure", NC_FLOAT, 90, 1060},
                           {"wind_speed", NC_FLOAT, 0, 80},
                           {"wind_direction", NC_FLOAT, 0, 360},
                           {"local_zenith_angle", NC_FLOAT, 0, 80},
                           {"time", NC_DOUBLE, 757425600, 757426200},
                           {"DQF", NC_BYTE, 0, 3}};
  const std::size_t chunk = 65536;
  for (Var& v : vars) {
    check(nc_def_var(nc, v.name, v.type, 1, &dim, &v.id));
    check(nc_def_var_chunking(nc, v.id, NC_CHUNKED, &chunk));
    check(nc_def_var_deflate(nc, v.id, 1, 1, 4));
    if (v.type == NC_FLOAT) {
      const float fill = -999.f;
      check(nc_put_att_float(nc, v.id, "_FillValue", NC_FLOAT, 1, &fill));
    }
  }
  check(nc_enddef(nc));
  std::vector<double> values(kVectors);
  for (const Var& v : vars) {
    for (double& x : values) {
      x = v.lo + (v.hi - v.lo) * rng.next();
      if (v.type == NC_BYTE) x = x < 2.4 ? 0 : std::floor(x);
      if (v.type == NC_FLOAT) x = static_cast<float>(x * 100) / 100.0;  // a few digits, as stored
    }
    check(nc_put_var_double(nc, v.id, values.data()));
  }
  check(nc_close(nc));
}

// The large granule of the memory bench: 25,000,000 vectors that deflate
// to a few megabytes, since they repeat a pattern of 120 latitude boxes,
// 12 pressure layers and 7 zenith angles (1,440 thinning cells). Written a
// million vectors at a time with the library's own chunking.
constexpr std::size_t kLargeVectors = 25'000'000;

double large_value(std::string_view name, std::size_t i) {
  if (name == "lat") return -35 + 0.5 * static_cast<double>(i % 120);
  if (name == "lon") return -75.25;
  if (name == "pressure") return 150 + 75 * static_cast<double>((i / 120) % 12);
  if (name == "wind_speed") return 12.5;
  if (name == "wind_direction") return 250;
  if (name == "local_zenith_angle") return 30 + static_cast<double>(i % 7);
  if (name == "time") return 757425600 + static_cast<double>((i / 1440) % 600);
  return 0;  // DQF
}

void write_large_granule(const fs::path& path) {
  int nc = -1, dim = -1;
  check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc));
  check(nc_def_dim(nc, "nMeasures", kLargeVectors, &dim));
  const std::vector<std::pair<const char*, nc_type>> names = {{"lat", NC_FLOAT},
                                                              {"lon", NC_FLOAT},
                                                              {"pressure", NC_FLOAT},
                                                              {"wind_speed", NC_FLOAT},
                                                              {"wind_direction", NC_FLOAT},
                                                              {"local_zenith_angle", NC_FLOAT},
                                                              {"time", NC_DOUBLE},
                                                              {"DQF", NC_BYTE}};
  std::vector<int> ids;
  for (const auto& [name, type] : names) {
    int id = -1;
    check(nc_def_var(nc, name, type, 1, &dim, &id));
    check(nc_def_var_deflate(nc, id, 1, 1, 9));
    ids.push_back(id);
  }
  check(nc_enddef(nc));
  constexpr std::size_t kStep = 1'000'000;
  std::vector<double> values(kStep);
  for (std::size_t k = 0; k < names.size(); ++k) {
    for (std::size_t first = 0; first < kLargeVectors; first += kStep) {
      const std::size_t count = std::min(kStep, kLargeVectors - first);
      for (std::size_t i = 0; i < count; ++i) values[i] = large_value(names[k].first, first + i);
      check(nc_put_vara_double(nc, ids[k], &first, &count, values.data()));
    }
  }
  check(nc_close(nc));
}

std::vector<std::string> write_granules(const fs::path& dir) {
  std::vector<std::string> paths;
  for (int i = 0; i < kGranules; ++i) {
    const fs::path p = dir / ("OR_ABI-L2-DMWF-M6C14_G16_s2024002000" + std::to_string(i) +
                              "000_e20240020009000_c20240020015000.nc");
    write_granule(p, 1000 + i);
    paths.push_back(p.string());
  }
  return paths;
}

// The granules, written once per process.
struct Granules {
  sl_testing::TempDir dir;
  std::vector<std::string> paths = write_granules(dir.path());
  std::uint64_t bytes = 0;
  Granules() {
    for (const std::string& p : paths) bytes += fs::file_size(p);
  }
};

const Granules& granules() {
  static const Granules g;
  return g;
}

void run_table(benchmark::State& state, bool thinning) {
  const Granules& g = granules();
  sl_amv::Options options;
  options.files = g.paths;
  options.out = (g.dir / "out" / "amv.csv").string();
  options.no_thin = !thinning;
  // The granules are read in children of the built reader, as in a real run.
  const sl_store::child::Settings worker = sl_amv::granule_worker(SL_AMV_PROGRAM);
  for (auto _ : state) {
    auto record = sl_amv::cmd_table(options, worker);
    if (!record) state.SkipWithError(record.error().message.c_str());
    benchmark::DoNotOptimize(record);
  }
  state.counters["vectors/s"] = benchmark::Counter(
      static_cast<double>(kVectors * kGranules) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(g.bytes) / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["input_MB"] = static_cast<double>(g.bytes) / 1e6;
}

void BM_TableThinned(benchmark::State& state) { run_table(state, true); }
void BM_TableNoThin(benchmark::State& state) { run_table(state, false); }

void BM_ReadGranule(benchmark::State& state) {
  const Granules& g = granules();
  for (auto _ : state) {
    auto granule = sl_sat::dmw::read_dmw_granule(g.paths[0]);
    if (!granule) state.SkipWithError(granule.error().message.c_str());
    benchmark::DoNotOptimize(granule);
  }
  state.counters["vectors/s"] = benchmark::Counter(
      static_cast<double>(kVectors) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(fs::file_size(g.paths[0])) / 1e6 * state.iterations(),
                         benchmark::Counter::kIsRate);
}

// The four granules through the contained worker alone, a fresh child
// each time as in a table run: what the table's reading costs, set beside
// four times BM_ReadGranule.
void BM_ReadGranulesContained(benchmark::State& state) {
  const Granules& g = granules();
  const std::vector<fs::path> paths(g.paths.begin(), g.paths.end());
  const sl_store::child::Settings settings = sl_amv::granule_worker(SL_AMV_PROGRAM);
  std::uint64_t vectors = 0;
  for (auto _ : state) {
    sl_amv::GranuleWorker worker(settings, paths);
    while (!worker.done()) {
      const sl_amv::ReadStep step = worker.next();
      if (const auto* kept = std::get_if<std::vector<sl_sat::dmw::DmwVector>>(&step)) {
        vectors += kept->size();
      }
    }
    if (auto ended = worker.finish(); !ended) state.SkipWithError(ended.error().message.c_str());
  }
  benchmark::DoNotOptimize(vectors);
  state.counters["vectors/s"] = benchmark::Counter(
      static_cast<double>(kVectors * kGranules) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TableThinned)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TableNoThin)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadGranule)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadGranulesContained)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// "--write-granules=DIR" writes the granules into DIR and exits, so a
// reference script can read the same files; "--write-large-granule=DIR"
// writes the memory bench's granule there; anything else runs the benchmarks.
int main(int argc, char** argv) {
  constexpr std::string_view kWriteLarge = "--write-large-granule=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kWriteLarge)) {
    const fs::path dir(std::string_view(argv[1]).substr(kWriteLarge.size()));
    fs::create_directories(dir);
    const fs::path p =
        dir / "OR_ABI-L2-DMWF-M6C14_G16_s20240020000000_e20240020009000_c20240020015000.nc";
    write_large_granule(p);
    std::printf("%s\n", p.c_str());
    return 0;
  }
  constexpr std::string_view kWrite = "--write-granules=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kWrite)) {
    const fs::path dir(std::string_view(argv[1]).substr(kWrite.size()));
    fs::create_directories(dir);
    for (const std::string& p : write_granules(dir)) std::printf("%s\n", p.c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
