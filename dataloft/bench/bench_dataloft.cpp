// Reading a 100,000,000-byte netCDF-4 float variable (deflate + shuffle)
// through File::read_array_f64. The file is written once into a temporary
// directory; its path is printed so the same file can be timed by hand.

#include <benchmark/benchmark.h>
#include <netcdf.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "dataloft/file.hpp"
#include "sl_testing/support.hpp"

namespace {

// Times opening a compressed file and decoding its one variable to doubles, end to end. The first
// benchmark call builds a function-local static that writes the field, and later calls reuse it,
// so generating the data stays outside the timed loop. If the fixture reports failure, the
// benchmark is skipped with an error instead of timed.
constexpr std::size_t kRows = 5000;
constexpr std::size_t kCols = 5000;  // 25,000,000 floats, 100,000,000 bytes

bool check(int status) {
  if (status == NC_NOERR) return true;
  std::fprintf(stderr, "netCDF: %s\n", nc_strerror(status));
  return false;
}

// A smooth field with a little texture, so deflate has real work to do.
bool write_field(const std::filesystem::path& path) {
  int ncid = -1, dims[2], var = -1;
  if (!check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid))) return false;
  check(nc_def_dim(ncid, "y", kRows, &dims[0]));
  check(nc_def_dim(ncid, "x", kCols, &dims[1]));
  check(nc_def_var(ncid, "var", NC_FLOAT, 2, dims, &var));
  // One chunk is 100 full rows, the same slab the loop below writes at a time, so each put fills
  // exactly one chunk; kRows must stay a multiple of 100.
  const std::size_t chunk[] = {100, kCols};
  check(nc_def_var_chunking(ncid, var, NC_CHUNKED, chunk));
  check(nc_def_var_deflate(ncid, var, 1, 1, 4));
  check(nc_enddef(ncid));
  std::vector<float> row(kCols * 100);
  for (std::size_t r0 = 0; r0 < kRows; r0 += 100) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      // For example, i = 12,345 in the slab at r0 = 200 gives row 202 and column 2,345.
      double r = static_cast<double>(r0 + i / kCols), c = static_cast<double>(i % kCols);
      row[i] = static_cast<float>(280.0 + 20.0 * std::sin(r * 0.003) * std::cos(c * 0.002) +
                                  0.01 * static_cast<double>((i * 2654435761u) % 97));
    }
    const std::size_t start[] = {r0, 0};
    const std::size_t count[] = {100, kCols};
    if (!check(nc_put_vara_float(ncid, var, start, count, row.data()))) return false;
  }
  return check(nc_close(ncid));
}

// Members initialise in declaration order, and each needs the one before it: the directory, then
// the path, then the write.
struct Fixture {
  sl_testing::TempDir dir;
  std::filesystem::path path = dir / "field.nc";
  bool ok = write_field(path);
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReadArrayF64(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("cannot write the benchmark file");
    return;
  }
  std::fprintf(stderr, "benchmark file: %s (%ju bytes on disk)\n", f.path.c_str(),
               static_cast<std::uintmax_t>(std::filesystem::file_size(f.path)));
  for (auto _ : state) {
    // Opening inside the loop gives every iteration a new handle and counts the open in the time.
    auto file = dataloft::File::open(f.path);
    auto array = file->read_array_f64("var");
    if (!array) {
      state.SkipWithError(array.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(array->values.data());
  }
  // Throughput counts the stored 4-byte floats, 100,000,000 bytes per iteration, not the 8-byte
  // doubles returned.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kRows * kCols * sizeof(float)));
}
BENCHMARK(BM_ReadArrayF64)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
