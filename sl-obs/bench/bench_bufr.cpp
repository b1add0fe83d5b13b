// BUFR decoding throughput over the sample files, every message repeated
// until the decoded bytes reach 20 MB per iteration.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sl_obs/bufr/message.hpp"
#include "sl_testing/bufr_hostile.hpp"
#include "sl_testing/bufr_samples.hpp"
#include "sl_testing/support.hpp"

namespace {

constexpr std::size_t kTarget = 20u << 20;

const char* const kFiles[] = {"bufr/syno_1.bufr", "bufr/ship_9.bufr", "bufr/temp_102.bufr",
                              "bufr/ISMD01_OKPR.bufr", "bufr/IUSK73_AMMC_182300.bufr"};

/// Every message of every sample file, refused ones included: a refusal
/// does the work up to the descriptor it stops at.
void BM_DecodeEveryMessage(benchmark::State& state) {
  std::vector<std::string> all;
  for (const char* file : kFiles)
    for (auto& m : sl_testing::bufr::messages_of(sl_testing::slurp(sl_testing::sample(file))))
      all.push_back(std::move(m));
  auto messages = sl_testing::bufr::repeated_to(all, kTarget);
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  std::size_t decoded = 0;
  for (auto _ : state) {
    for (const auto& m : messages) {
      auto r = sl_obs::bufr::decode_with_partial(m, "bench");
      decoded += r.has_value();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["decoded_whole"] = static_cast<double>(decoded) / state.iterations();
}

/// The edition-4 TEMP, the one sample that decodes whole (1,310 items).
void BM_DecodeTemp(benchmark::State& state) {
  std::string one = sl_testing::slurp(sl_testing::sample("bufr/IUSK73_AMMC_182300.bufr"));
  auto messages = sl_testing::bufr::repeated_to({one}, kTarget);
  for (auto _ : state) {
    for (const auto& m : messages) {
      auto r = sl_obs::bufr::decode_all(m, "bench");
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * messages.size() * one.size()));
}

/// The small hostile messages that expand to about ten million items:
/// 0 the compressed flags, 1 the compressed shared texts, 2 three flag
/// messages in one buffer (refused by the buffer's ceiling), 3 the deep paths.
void BM_DecodeHostile(benchmark::State& state) {
  namespace enc = sl_testing::bufr;
  std::string m;
  switch (state.range(0)) {
    case 0:
      m = enc::hostile_flags_message();
      break;
    case 1:
      m = enc::hostile_texts_message();
      break;
    case 2:
      m = enc::hostile_flags_message() + enc::hostile_flags_message() +
          enc::hostile_flags_message();
      break;
    default:
      m = enc::hostile_deep_paths_message();
      break;
  }
  std::size_t items = 0;
  for (auto _ : state) {
    auto r = sl_obs::bufr::decode_all(m, "bench");
    if (r)
      for (const auto& message : *r)
        for (const auto& subset : message.subsets) items += subset.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["items"] = static_cast<double>(items) / state.iterations();
}

}  // namespace

BENCHMARK(BM_DecodeHostile)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DecodeEveryMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTemp)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
