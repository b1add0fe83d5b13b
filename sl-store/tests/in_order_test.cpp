// Work spread over threads and consumed in list order: order, the bound on
// results waiting, and failures on either side.

#include "sl_store/in_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using sl_store::in_order::run;

// Some items take far longer than the next ones, so workers finish out of
// order.
std::uint64_t busy(std::size_t i) {
  std::uint64_t x = i;
  const std::size_t rounds = i % 5 == 0 ? 20000 : 10;
  for (std::size_t r = 0; r < rounds; ++r) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x;
}

TEST(InOrder, ConsumesEveryIndexInOrderWithinTheWindow) {
  struct Case {
    unsigned workers;
    std::size_t window;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 2}, Case{3, 16}, Case{8, 4}}) {
    const std::size_t n = 300;
    std::atomic<std::size_t> waiting = 0, most_waiting = 0;
    std::vector<std::size_t> seen;
    std::vector<std::uint64_t> values;
    run<std::uint64_t>(
        n, c.workers, c.window,
        [&](std::size_t i) {
          const std::uint64_t v = busy(i);
          const std::size_t now = ++waiting;
          std::size_t most = most_waiting.load();
          while (now > most && !most_waiting.compare_exchange_weak(most, now)) {
          }
          return v;
        },
        [&](std::size_t i, std::uint64_t v) {
          --waiting;
          seen.push_back(i);
          values.push_back(v);
        });
    std::vector<std::size_t> expected(n);
    for (std::size_t i = 0; i < n; ++i) expected[i] = i;
    EXPECT_EQ(seen, expected) << c.workers << " workers";
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(values[i], busy(i)) << i;
    // The window's results, and the one in the consumer's hands.
    EXPECT_LE(most_waiting.load(), c.window + 1) << c.workers << " workers";
  }
  bool called = false;
  run<int>(
      0, 4, 4, [&](std::size_t) { return called = true, 0; },
      [&](std::size_t, int) { called = true; });
  EXPECT_FALSE(called);
}

TEST(InOrder, FailuresReachTheCallerInTurn) {
  for (unsigned workers : {0u, 3u}) {
    // A producer's failure comes up at its index: the earlier ones are consumed.
    std::vector<std::size_t> seen;
    try {
      run<std::size_t>(
          40, workers, 8,
          [](std::size_t i) {
            if (i == 17) throw std::runtime_error("item 17");
            return i;
          },
          [&](std::size_t i, std::size_t) { seen.push_back(i); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "item 17");
    }
    EXPECT_EQ(seen.size(), 17u);

    // A consumer's failure stops the workers: nothing past the window is
    // produced, and the run returns.
    std::atomic<std::size_t> produced = 0;
    EXPECT_THROW(run<std::size_t>(
                     10000, workers, 4, [&](std::size_t i) { return ++produced, i; },
                     [](std::size_t i, std::size_t) {
                       if (i == 3) throw std::logic_error("consumer");
                     }),
                 std::logic_error);
    EXPECT_LE(produced.load(), 4u + 4u);
  }
}

}  // namespace
