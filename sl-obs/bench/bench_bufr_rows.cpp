// Decoding plus conversion into table rows over the sample files, every
// message repeated until the bytes reach 20 MB per iteration.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sl_obs/bufr_message.hpp"
#include "sl_obs/bufr_obs.hpp"
#include "sl_testing/support.hpp"

namespace {

constexpr std::size_t kTarget = 20u << 20;

const char* const kFiles[] = {"bufr/syno_1.bufr", "bufr/ship_9.bufr", "bufr/temp_102.bufr",
                              "bufr/ISMD01_OKPR.bufr", "bufr/IUSK73_AMMC_182300.bufr"};

std::vector<std::string> messages_of(const char* file) {
  std::vector<std::string> out;
  std::string bytes = sl_testing::slurp(sl_testing::sample(file));
  std::size_t pos = 0;
  for (std::size_t at = bytes.find("BUFR"); at != std::string::npos; at = bytes.find("BUFR", pos)) {
    auto m = sl_obs::bufr::read_header(std::string_view(bytes).substr(at), "bench");
    if (!m) break;
    out.push_back(bytes.substr(at, m->length));
    pos = at + m->length;
  }
  return out;
}

std::vector<std::string> repeated(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  std::size_t bytes = 0;
  while (bytes < kTarget)
    for (const std::string& m : messages) {
      out.push_back(m);
      bytes += m.size();
    }
  return out;
}

void run(benchmark::State& state, const std::vector<std::string>& messages) {
  sl_obs::table::RowProvenance provenance;
  provenance.revision = "0123456789ab";
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  std::uint64_t rows = 0;
  for (auto _ : state) {
    sl_obs::bufr_obs::Counters counters;
    for (const auto& m : messages) {
      auto decoded = sl_obs::bufr::decode_with_partial(m, "bench");
      if (!decoded) continue;
      auto out = sl_obs::bufr_obs::rows_of(*decoded, provenance, counters);
      rows += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

/// Every message of every sample; those the decoder refuses yield no rows.
void BM_RowsEveryMessage(benchmark::State& state) {
  std::vector<std::string> all;
  for (const char* file : kFiles)
    for (auto& m : messages_of(file)) all.push_back(std::move(m));
  run(state, repeated(all));
}

/// The edition-4 TEMP alone (127 levels, 255 rows a message).
void BM_RowsTemp(benchmark::State& state) {
  run(state, repeated(messages_of("bufr/IUSK73_AMMC_182300.bufr")));
}

}  // namespace

BENCHMARK(BM_RowsEveryMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsTemp)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
