// Decoding plus conversion into table rows over the sample files, every
// message repeated until the bytes reach 20 MB per iteration.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sl_obs/bufr/message.hpp"
#include "sl_obs/bufr/obs.hpp"
#include "sl_testing/bufr_samples.hpp"
#include "sl_testing/support.hpp"

namespace {

// Comes to 20,971,520 bytes of encoded messages, not of decoded output.
constexpr std::size_t kTarget = 20u << 20;

const char* const kFiles[] = {"bufr/syno_1.bufr", "bufr/ship_9.bufr", "bufr/temp_102.bufr",
                              "bufr/ISMD01_OKPR.bufr", "bufr/IUSK73_AMMC_182300.bufr"};

// A file may hold several messages, so the result is a list even for one sample.
std::vector<std::string> sample_messages(const char* file) {
  return sl_testing::bufr::messages_of(sl_testing::slurp(sl_testing::sample(file)));
}

// Times decoding and conversion together. The provenance and the byte total are prepared before
// the loop, so they stay out of the measurement.
void run(benchmark::State& state, const std::vector<std::string>& messages) {
  sl_obs::table::RowProvenance provenance;
  provenance.revision = "0123456789ab";
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  std::uint64_t rows = 0;
  for (auto _ : state) {
    // Fresh counters for each iteration keep one pass's tallies out of the next.
    sl_obs::bufr_obs::Counters counters;
    for (const auto& m : messages) {
      auto decoded = sl_obs::bufr::decode_with_partial(m, "bench");
      // A refused message gives no rows but still counts in the item and byte totals below.
      if (!decoded) continue;
      auto out = sl_obs::bufr_obs::rows_of(*decoded, provenance, counters);
      rows += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  // Rows are summed over all iterations, and the rate flag divides that sum by the measured time.
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

/// Every message of every sample; those the decoder refuses yield no rows.
void BM_RowsEveryMessage(benchmark::State& state) {
  // Collected into one list first, so the repetition covers the whole mix of samples and not one
  // file at a time.
  std::vector<std::string> all;
  for (const char* file : kFiles)
    for (auto& m : sample_messages(file)) all.push_back(std::move(m));
  run(state, sl_testing::bufr::repeated_to(all, kTarget));
}

/// The edition-4 TEMP alone (127 levels, 255 rows a message).
void BM_RowsTemp(benchmark::State& state) {
  run(state,
      sl_testing::bufr::repeated_to(sample_messages("bufr/IUSK73_AMMC_182300.bufr"), kTarget));
}

}  // namespace

BENCHMARK(BM_RowsEveryMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsTemp)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
