// GNSS-RO table throughput on both routes, built once in a temporary folder:
// a gzip tarball of at least 20 MB of atmPrf members (classic netCDF, 2,000
// levels each), one of the same members as netCDF-4, and at least 20 MB of
// L2a files (netCDF-4, 2,000 levels in the post_Abel group).
//
//   build/sl-obs/bin/gnssro/bench_gnssro [--baseline=OTHER_SL_GNSSRO]
//
// BM_TableTarball, BM_TableTarballNc4 and BM_TableFiles call the table
// command in-process, its netCDF inputs read in children of the built
// sl_gnssro_reader (items/s are profiles, bytes/s the input bytes).
// BM_Binary{Tarball,TarballNc4,Files} run the real sl_gnssro on the same
// inputs; with --baseline they also run the other binary named there (an
// older build, say) on them, side by side in the same run.
// BM_ScriptedTarNcdump does what a user would otherwise script on the
// classic tarball: tar -xzf, then ncdump of the five profile variables of
// each member.

#include <benchmark/benchmark.h>
#include <netcdf.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "commands.hpp"
#include "sl_testing/support.hpp"
#include "table.hpp"
#include "worker.hpp"

namespace fs = std::filesystem;

namespace {

// Length of each profile variable in both file kinds. noisy sizes its vectors with it, so a
// whole-vector write fills the dimension exactly.
constexpr std::size_t kLevels = 2000;
// Compared with the size of the gzipped tarball, not with that of the members inside it.
constexpr std::uintmax_t kMinimumBytes = 20'000'000;

const fs::path kProgram = sl_testing::program("sl-obs/bin/gnssro/sl_gnssro");
const fs::path kReader = sl_testing::program("sl-obs/bin/gnssro/sl_gnssro_reader");

// The generated inputs with the figures the rates are computed from. The byte sizes are those of
// the files on disk, and `members` holds for both tarballs, since the second is made from the same
// count.
struct Inputs {
  sl_testing::TempDir dir;
  fs::path tarball;
  std::uintmax_t tarball_bytes = 0;
  fs::path tarball_nc4;
  std::uintmax_t tarball_nc4_bytes = 0;
  std::size_t members = 0;
  std::vector<std::string> l2a;
  std::uintmax_t l2a_bytes = 0;
};

// A straight ramp with up to half a unit of noise per level; it descends when `from` exceeds `to`.
// The divisor is kLevels, so `to` itself is not reached: for 300 to 1 the last level is 300 - 299
// * 1999 / 2000 = 1.15 before noise, which stays positive. Each call takes its draws from `rng` in
// turn, so the order of calls decides the values.
std::vector<double> noisy(std::mt19937& rng, double from, double to) {
  std::uniform_real_distribution<double> jitter(-0.5, 0.5);
  std::vector<double> v(kLevels);
  for (std::size_t i = 0; i < kLevels; ++i) {
    v[i] = from + (to - from) * static_cast<double>(i) / kLevels + jitter(rng);
  }
  return v;
}

// Writes a whole one-dimensional variable from index 0. The netCDF library converts the doubles to
// the variable's declared type, which is float in the atmPrf members.
void put(int ncid, int var, const std::vector<double>& v) {
  const std::size_t start = 0;
  const std::size_t count = v.size();
  nc_put_vara_double(ncid, var, &start, &count, v.data());
}

// `format` is OR-ed into the creation mode: 0 leaves the classic format, NC_NETCDF4 selects
// netCDF-4. Everything else is the same for both, so equal generator states give equal values.
void write_member(const fs::path& path, std::mt19937& rng, int minute, int format = 0) {
  int ncid = 0, dim = 0;
  nc_create(path.c_str(), NC_CLOBBER | format, &ncid);
  nc_def_dim(ncid, "MSL_alt", kLevels, &dim);
  int vars[5];
  const char* names[] = {"MSL_alt", "Lat", "Lon", "Ref", "Pres"};
  for (int i = 0; i < 5; ++i) nc_def_var(ncid, names[i], NC_FLOAT, 1, &dim, &vars[i]);
  // `minute` counts from midnight: 125 becomes 02:05, and 1439, the largest the callers pass,
  // 23:59. 1 September is day 244 of 2026, matching the directory and file names.
  const int date[] = {2026, 9, 1, minute / 60, minute % 60};
  const char* fields[] = {"year", "month", "day", "hour", "minute"};
  for (int i = 0; i < 5; ++i) nc_put_att_int(ncid, NC_GLOBAL, fields[i], NC_INT, 1, &date[i]);
  const double second = 12.5;
  nc_put_att_double(ncid, NC_GLOBAL, "second", NC_DOUBLE, 1, &second);
  nc_put_att_text(ncid, NC_GLOBAL, "bad", 1, "0");
  // A classic file accepts data only after define mode has ended. write_l2a needs no such call,
  // because netCDF-4 leaves define mode by itself.
  nc_enddef(ncid);
  put(ncid, vars[0], noisy(rng, 0.1, 40));
  put(ncid, vars[1], noisy(rng, 10, 12));
  put(ncid, vars[2], noisy(rng, 100, 104));
  put(ncid, vars[3], noisy(rng, 300, 1));
  put(ncid, vars[4], noisy(rng, 1000, 3));
  nc_close(ncid);
}

// Variable ids belong to their group, so the profile variables are written through `group` and the
// time through `ncid`. The altitude ramp climbs about 20 per level, more than the noise can undo,
// so it rises strictly; in write_member the step is about 0.02 and it does not.
void write_l2a(const fs::path& path, std::mt19937& rng) {
  int ncid = 0, dim = 0, var = 0, group = 0, level = 0;
  nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid);
  nc_def_dim(ncid, "t", 1, &dim);
  nc_def_var(ncid, "time", NC_DOUBLE, 1, &dim, &var);
  nc_put_att_text(ncid, NC_GLOBAL, "receiver", 4, "C2E1");
  nc_put_att_text(ncid, NC_GLOBAL, "transmitter", 3, "G05");
  nc_def_grp(ncid, "post_Abel", &group);
  nc_def_dim(group, "level", kLevels, &level);
  const char* names[] = {"altitude", "latitude", "longitude", "refractivity", "dry_pressure"};
  int vars[5];
  for (int i = 0; i < 5; ++i) nc_def_var(group, names[i], NC_DOUBLE, 1, &level, &vars[i]);
  put(ncid, var, {1.4e9});
  put(group, vars[0], noisy(rng, 100, 40000));
  put(group, vars[1], noisy(rng, 10, 12));
  put(group, vars[2], noisy(rng, 100, 104));
  put(group, vars[3], noisy(rng, 300, 1));
  put(group, vars[4], noisy(rng, 100000, 300));
  nc_close(ncid);
}

// Built on the first call and shared from then on. The benchmarks call this before their timing
// loop, so the build is not measured, and registering a benchmark does not trigger it.
const Inputs& inputs() {
  static const Inputs* built = [] {
    auto* in = new Inputs;
    std::mt19937 rng(7);
    const fs::path members = in->dir / "members";
    fs::create_directories(members / "2026" / "244");
    // The compressed size is known only after tar has run, so each round adds 100 members and
    // packs the whole folder again over the previous tarball.
    for (int batch = 0; in->tarball_bytes < kMinimumBytes; ++batch) {
      for (int i = 0; i < 100; ++i, ++in->members) {
        write_member(members / "2026" / "244" /
                         ("atmPrf_C2E1.2026.244.00.00.G05_" + std::to_string(in->members) + "_nc"),
                     rng, static_cast<int>(in->members % 1440));
      }
      in->tarball = in->dir / "atmPrf_nrt_2026_244.tar.gz";
      const std::string cmd =
          "tar -czf " + in->tarball.string() + " -C " + members.string() + " 2026";
      if (std::system(cmd.c_str()) != 0) std::abort();
      in->tarball_bytes = fs::file_size(in->tarball);
    }
    // The same members (same values) as netCDF-4.
    std::mt19937 again(7);
    const fs::path nc4 = in->dir / "members-nc4";
    fs::create_directories(nc4 / "2026" / "244");
    // A generator with the same seed, called in the same order, repeats the draws of the first set
    // member by member.
    for (std::size_t i = 0; i < in->members; ++i) {
      write_member(
          nc4 / "2026" / "244" / ("atmPrf_C2E1.2026.244.00.00.G05_" + std::to_string(i) + "_nc"),
          again, static_cast<int>(i % 1440), NC_NETCDF4);
    }
    in->tarball_nc4 = in->dir / "atmPrf_nc4_2026_244.tar.gz";
    const std::string cmd =
        "tar -czf " + in->tarball_nc4.string() + " -C " + nc4.string() + " 2026";
    if (std::system(cmd.c_str()) != 0) std::abort();
    in->tarball_nc4_bytes = fs::file_size(in->tarball_nc4);
    // The target is the classic tarball's actual size, so this route gets at least as many bytes.
    // A file holds 5 * 2000 * 8 = 80,000 bytes of levels, so 20,000,000 bytes would take at most
    // 250 files.
    for (int i = 0; in->l2a_bytes < in->tarball_bytes; ++i) {
      const fs::path p = in->dir / "l2a" / ("occ" + std::to_string(i) + ".nc");
      fs::create_directories(p.parent_path());
      write_l2a(p, rng);
      in->l2a.push_back(p.string());
      in->l2a_bytes += fs::file_size(p);
    }
    return in;
  }();
  return *built;
}

// Callers fill one of the two lists and leave the other empty. The options and worker settings are
// made before the loop, so only cmd_table is timed.
void table_in_process(benchmark::State& state, const std::vector<std::string>& tarballs,
                      const std::vector<std::string>& files, std::size_t profiles,
                      std::uintmax_t bytes) {
  const Inputs& in = inputs();
  sl_gnssro::Options o;
  o.tarballs = tarballs;
  o.files = files;
  o.out = (in.dir / "bench.csv").string();
  const sl_gnssro::WorkerSettings worker = sl_gnssro::worker_settings(kReader);
  for (auto _ : state) {
    auto r = sl_gnssro::cmd_table(o, worker);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * profiles));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_TableTarball(benchmark::State& state) {
  const Inputs& in = inputs();
  table_in_process(state, {in.tarball.string()}, {}, in.members, in.tarball_bytes);
}

void BM_TableTarballNc4(benchmark::State& state) {
  const Inputs& in = inputs();
  table_in_process(state, {in.tarball_nc4.string()}, {}, in.members, in.tarball_nc4_bytes);
}

void BM_TableFiles(benchmark::State& state) {
  const Inputs& in = inputs();
  table_in_process(state, {}, in.l2a, in.l2a.size(), in.l2a_bytes);
}

// The table command of `program` on one route's inputs, run as a user runs it.
void binary(benchmark::State& state, const fs::path& program, const std::string& route,
            const std::string& inputs_text, std::size_t profiles, std::uintmax_t bytes) {
  const Inputs& in = inputs();
  // The timing includes starting the shell and the program. Only standard output is discarded, so
  // error messages still show.
  const std::string cmd = program.string() + " table " + route + " " + inputs_text + " --out " +
                          (in.dir / "bin.csv").string() + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sl_gnssro failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * profiles));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The comma-separated form given to --files: "a" and "b" become "a,b", and no paths give an empty
// text.
std::string joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& p : paths) text += (text.empty() ? "" : ",") + p;
  return text;
}

// The binary benchmarks of one program, named after `tag`.
void register_binary(const std::string& tag, const fs::path& program) {
  // The tag is a suffix, giving "BM_BinaryTarball" and "BM_BinaryTarball/baseline". The iteration
  // count is fixed, so both programs do the same number of runs.
  auto add = [&](const std::string& name, auto run) {
    benchmark::RegisterBenchmark((name + tag).c_str(), run)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
  };
  // `program` is captured by value because the lambda runs from main's RunSpecifiedBenchmarks,
  // after this function has returned.
  add("BM_BinaryTarball", [program](benchmark::State& state) {
    const Inputs& in = inputs();
    binary(state, program, "--tarballs", in.tarball.string(), in.members, in.tarball_bytes);
  });
  add("BM_BinaryTarballNc4", [program](benchmark::State& state) {
    const Inputs& in = inputs();
    binary(state, program, "--tarballs", in.tarball_nc4.string(), in.members, in.tarball_nc4_bytes);
  });
  add("BM_BinaryFiles", [program](benchmark::State& state) {
    const Inputs& in = inputs();
    binary(state, program, "--files", joined(in.l2a), in.l2a.size(), in.l2a_bytes);
  });
}

void BM_ScriptedTarNcdump(benchmark::State& state) {
  const Inputs& in = inputs();
  const fs::path out = in.dir / "extracted";
  // Every iteration first removes the last extraction, so tar unpacks into an empty folder each
  // time; that removal is part of the measured time.
  const std::string cmd = "rm -rf " + out.string() + " && mkdir -p " + out.string() +
                          " && tar -xzf " + in.tarball.string() + " -C " + out.string() +
                          " && for f in " + out.string() +
                          "/2026/244/atmPrf_*; do ncdump -v MSL_alt,Lat,Lon,Ref,Pres \"$f\"; done "
                          "> /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar or ncdump failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.members));
}

}  // namespace

// Real time is what counts here: the reading is done in child processes, whose CPU time the
// benchmark's own CPU clock would miss.
BENCHMARK(BM_TableTarball)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TableTarballNc4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TableFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScriptedTarNcdump)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  // --baseline=PROGRAM: the binary benchmarks run that program too.
  std::optional<fs::path> baseline;
  // The arguments without --baseline, which the library does not know and would report as
  // unrecognized, ending the run. The program name stays first, as Initialize expects.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--baseline=")) {
      // "--baseline=" is 11 characters long, so the rest is the path.
      baseline = fs::path(arg.substr(11));
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  register_binary("", kProgram);
  if (baseline) register_binary("/baseline", *baseline);
  // Initialize removes the flags it recognizes from `args` and lowers `count`, so the check after
  // it sees just the leftovers.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
