// `sl_wis2 table` over a subscribe archive of at least 20 MB of payloads:
// copies of the real samples and encoder-made SYNOP and SHIP files in a few
// centre directories, a record.json naming each with its times and digest.
// Beside it, on the same files: decoding and conversion alone (the payload
// bytes held in memory), decoding alone, and reading and hashing alone.
//
// `bench_wis2_table --write-archive DIR` only writes the archive into DIR
// (for timing the real binary or sha256sum over the same files).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_obs/bufr/message.hpp"
#include "sl_obs/bufr/obs.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/wis2/archive_index.hpp"
#include "sl_testing/bufr_reports.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;

namespace {

// 20 MiB, or 20,971,520 bytes. It is a lower limit: files are added in whole rounds until the
// total reaches it.
constexpr std::size_t kTarget = 20u << 20;

std::string sample(const char* name) {
  return sl_testing::slurp(sl_testing::sample(std::string("bufr/") + name));
}

/// The payload files of the archive, as (centre, name, bytes).
struct File {
  std::string centre, name, bytes;
};

// Builds the payloads in memory, the same ones on every call, so that runs can be compared. Each
// round adds one real sample, one SYNOP file of 100 stations and one SHIP file of 50 ships.
std::vector<File> archive_files() {
  const std::string temp = sample("IUSK73_AMMC_182300.bufr");
  const char* const refused[] = {"syno_1.bufr", "ship_9.bufr", "temp_102.bufr", "ISMD01_OKPR.bufr"};
  std::vector<int> stations;
  for (int s = 0; s < 100; ++s) stations.push_back(s + 1);
  std::vector<std::string> ships;
  for (int s = 0; s < 50; ++s) ships.push_back("SHIP" + std::to_string(s));
  std::vector<File> files;
  std::size_t bytes = 0;
  // The size is added before the content is moved into the list; afterwards the string could no
  // longer be relied on for it.
  auto add = [&](std::string centre, std::string name, std::string content) {
    bytes += content.size();
    files.push_back({std::move(centre), std::move(name), std::move(content)});
  };
  // The total is tested between rounds only, so the archive may exceed the target by up to one
  // round.
  for (int round = 0; bytes < kTarget; ++round) {
    const std::string n = std::to_string(round);
    // Each round gets its own time of day: round 25 is 01:01, since 25 % 24 = 1 and 25 / 24 = 1.
    // The times repeat after 1,440 rounds.
    const int hour = round % 24, minute = round / 24 % 60;
    add("AMMC", n + "-IUSK73_AMMC_182300.bufr", temp);
    // Even rounds go to FR and odd ones to IT. The round number at the front of the name keeps
    // files in one directory from overwriting each other.
    add(round % 2 ? "IT" : "FR", n + "-synop.bufr",
        sl_testing::bufr::synop_message(stations, 2024, 5, 20, hour, minute));
    add("SHIP", n + "-ship.bufr", sl_testing::bufr::ship_message(ships, 2024, 5, 20, hour, minute));
    // Rounds 0, 10, 20 and so on also add the four samples listed above, so they stay a small part
    // of the archive.
    if (round % 10 == 0)
      for (const char* r : refused) add("XX", n + "-" + r, sample(r));
  }
  return files;
}

std::uint64_t bytes_of(const std::vector<File>& files) {
  std::uint64_t n = 0;
  for (const File& f : files) n += f.bytes.size();
  return n;
}

void write_archive(const fs::path& dir, const std::vector<File>& files) {
  nlohmann::json notes = nlohmann::json::array();
  for (const File& f : files) {
    // BM_ReadAndHash builds this same path again, so the two must change together. The path also
    // goes into the record as it stands: a relative directory gives relative payload paths.
    const fs::path path = dir / "payloads" / f.centre / f.name;
    sl_testing::spit(path, f.bytes);
    notes.push_back({{"payload_path", path.string()},
                     {"pubtime", "2024-05-20T12:00:00Z"},
                     {"received", "2024-05-20T12:00:05"},
                     {"payload_sha256", sl_nexrad::s3::hex_sha256(f.bytes)}});
  }
  nlohmann::json record = {{"schema", sl_obs::wis2::kSubscribeSchema}, {"notifications", notes}};
  sl_testing::spit(dir / "record.json", record.dump(2) + "\n");
}

/// The archive, written once per process.
struct Archive {
  sl_testing::TempDir dir;
  std::vector<File> files = archive_files();
  std::uint64_t bytes = bytes_of(files);
  Archive() { write_archive(dir.path(), files); }
};

const Archive& archive() {
  // Built on first use. Each benchmark calls this before its timing loop, so building the archive
  // is never part of a measured time.
  static const Archive a;
  return a;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, so this is MiB. It is the peak of the whole process so far and
  // never falls, so it includes the payloads held in memory by the archive.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Times the whole command as a caller sees it: reading the record and payloads, decoding, and
// writing the CSV, plus parsing the returned record here. Each iteration writes to the same output
// path.
void BM_TableArchive(benchmark::State& state) {
  const Archive& a = archive();
  sl_wis2::Options options;
  options.archive = a.dir.path().string();
  options.out = (a.dir / "out" / "t.csv").string();
  std::uint64_t rows = 0, csv_bytes = 0;
  for (auto _ : state) {
    auto text = sl_wis2::cmd_table(options);
    if (!text) {
      state.SkipWithError(text.error().message.c_str());
      return;
    }
    auto record = nlohmann::json::parse(*text);
    // Rows add up over all iterations because a kIsRate counter is divided by the total time. The
    // CSV size is the same kind of figure in each pass, so the last one is enough.
    rows += record["rows"].get<std::uint64_t>();
    csv_bytes = record["bytes"].get<std::uint64_t>();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes));
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["payload_files"] = static_cast<double>(a.files.size());
  state.counters["payload_mb"] = static_cast<double>(a.bytes) / 1e6;
  state.counters["csv_mb"] = static_cast<double>(csv_bytes) / 1e6;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

/// Decoding and conversion alone, the payloads already in memory.
void BM_DecodeAndRowsOnly(benchmark::State& state) {
  const Archive& a = archive();
  sl_obs::table::RowProvenance provenance;
  provenance.revision = "0123456789ab";
  std::uint64_t rows = 0;
  for (auto _ : state) {
    // Fresh counters for each pass, so every iteration starts from the same state.
    sl_obs::bufr_obs::Counters counters;
    for (const File& f : a.files) {
      auto messages = sl_obs::bufr::decode_all(f.bytes, f.name);
      // A file that does not decode is skipped, but its size still counts in the bytes processed,
      // which keeps the throughput comparable with the other benchmarks.
      if (!messages) continue;
      for (const auto& m : *messages) {
        auto out = sl_obs::bufr_obs::rows_of(m, provenance, counters);
        rows += out.size();
        // Keeps the compiler from dropping work whose result is not used otherwise.
        benchmark::DoNotOptimize(out);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes));
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

/// Decoding alone, the payloads already in memory: what a second decoding
/// of a payload costs.
void BM_DecodeOnly(benchmark::State& state) {
  const Archive& a = archive();
  std::uint64_t messages = 0;
  for (auto _ : state) {
    for (const File& f : a.files) {
      auto decoded = sl_obs::bufr::decode_all(f.bytes, f.name);
      if (decoded) messages += decoded->size();
      benchmark::DoNotOptimize(decoded);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes));
  // A plain counter, not a rate: it shows the messages decoded over all iterations together, so it
  // grows with the number of iterations.
  state.counters["messages"] = static_cast<double>(messages);
}

/// Reading every payload file and hashing it.
void BM_ReadAndHash(benchmark::State& state) {
  const Archive& a = archive();
  for (auto _ : state) {
    for (const File& f : a.files) {
      auto bytes = sl_obs::read_file(a.dir / "payloads" / f.centre / f.name);
      if (!bytes) continue;
      // Hashing is included because the digest has to be computed over the same bytes that are
      // read. The files were written by this process, so reads will often come from the page cache
      // and not from the disk.
      benchmark::DoNotOptimize(sl_nexrad::s3::hex_sha256(*bytes));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes));
}

}  // namespace

// Benchmarks run in the order they are registered. This one comes first, so its peak memory figure
// is taken before the decoding benchmarks can raise it.
BENCHMARK(BM_TableArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndRowsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndHash)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, so this mode starts no benchmark and
  // leaves the files in the given directory.
  if (argc == 3 && std::strcmp(argv[1], "--write-archive") == 0) {
    const std::vector<File> files = archive_files();
    write_archive(argv[2], files);
    std::cout << files.size() << " payload files, " << bytes_of(files) << " bytes\n";
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
