// Work spread over threads and consumed in list order: order, the bounds on
// what waits, and failures on either side.

#include "sl_store/in_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sl_testing/support.hpp"

namespace {

using sl_store::in_order::Hand;
using sl_store::in_order::Limits;
using sl_store::in_order::run;
using sl_store::in_order::stream;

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

// A piece of a streamed item: its item, its place in the item and the
// bytes it states.
struct Piece {
  std::size_t item = 0;
  std::size_t at = 0;
  std::uint64_t bytes = 0;
};

// Item i comes in i % 7 pieces (none for every seventh), of 1 to 40 bytes.
std::size_t pieces_of(std::size_t i) { return i % 7; }
std::uint64_t bytes_of(std::size_t i, std::size_t at) { return 1 + (i * 13 + at * 7) % 40; }

// Records what was consumed and the most bytes ever handed and not yet
// consumed (counted before each hand, so a producer waiting in its hand
// counts its piece already).
struct Tally {
  std::atomic<std::uint64_t> out = 0, most = 0;
  std::vector<std::pair<std::size_t, std::size_t>> seen;

  void handing(std::uint64_t bytes) {
    const std::uint64_t now = out += bytes;
    std::uint64_t was = most.load();
    while (now > was && !most.compare_exchange_weak(was, now)) {
    }
  }
  void took(std::size_t i, const Piece& p) {
    EXPECT_EQ(p.item, i);
    seen.emplace_back(p.item, p.at);
    out -= p.bytes;
  }
};

std::vector<std::pair<std::size_t, std::size_t>> every_piece(std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> all;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t at = 0; at < pieces_of(i); ++at) all.emplace_back(i, at);
  return all;
}

TEST(InOrderStream, PiecesComeInOrderWithinTheBytes) {
  struct Case {
    unsigned workers;
    Limits limits;
  };
  // Up to 50 items may be begun: the bytes bound what waits, far below
  // the 50 items' 240 bytes each.
  for (const Case c : {Case{0, {50, 100}}, Case{1, {50, 100}}, Case{3, {50, 100}},
                       Case{8, {50, 60}}, Case{3, {2, 1000}}, Case{4, {50, 0}}}) {
    const std::size_t n = 200;
    Tally tally;
    stream<Piece>(
        n, c.workers, c.limits,
        [&](std::size_t i, Hand<Piece>& hand) {
          for (std::size_t at = 0; at < pieces_of(i); ++at) {
            busy(i + at);
            tally.handing(bytes_of(i, at));
            hand(Piece{i, at, bytes_of(i, at)}, bytes_of(i, at));
          }
        },
        [&](std::size_t i, Piece&& p) { tally.took(i, p); });
    const std::string at =
        std::to_string(c.workers) + " workers, " + std::to_string(c.limits.bytes) + " bytes";
    EXPECT_EQ(tally.seen, every_piece(n)) << at;
    // The bytes waiting, a piece of the item being consumed beyond them,
    // and one piece more in each producer's hand.
    EXPECT_LE(tally.most.load(), c.limits.bytes + 40 * (c.workers + 2)) << at;
  }
}

TEST(InOrderStream, PiecesOverTheBytesStillPass) {
  // Every piece is larger than the bytes a run may hold: each waits until
  // its item is being consumed and none of its own waits, then passes.
  for (unsigned workers : {0u, 3u}) {
    Tally tally;
    stream<Piece>(
        40, workers, Limits{8, 10},
        [&](std::size_t i, Hand<Piece>& hand) {
          for (std::size_t at = 0; at < pieces_of(i); ++at) hand(Piece{i, at, 1000}, 1000);
        },
        [&](std::size_t i, Piece&& p) { tally.took(i, p); });
    EXPECT_EQ(tally.seen, every_piece(40)) << workers;
  }
}

TEST(InOrderStream, FailuresEndTheRunAfterThePiecesBefore) {
  for (unsigned workers : {0u, 3u}) {
    // A producer that fails after two pieces: every piece before the
    // failure is consumed, then it is raised.
    Tally tally;
    try {
      stream<Piece>(
          40, workers, Limits{8, 50},
          [&](std::size_t i, Hand<Piece>& hand) {
            for (std::size_t at = 0; at < pieces_of(i); ++at) {
              if (i == 12 && at == 2) throw std::runtime_error("item 12");
              hand(Piece{i, at, 5}, 5);
            }
          },
          [&](std::size_t i, Piece&& p) { tally.took(i, p); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "item 12");
    }
    auto want = every_piece(12);
    want.emplace_back(12, 0);
    want.emplace_back(12, 1);
    EXPECT_EQ(tally.seen, want) << workers;

    // A consumer that fails while producers wait in their hands for room:
    // they are let go, and the run ends with the consumer's failure.
    std::atomic<std::size_t> handed = 0;
    EXPECT_THROW(stream<Piece>(
                     10000, workers, Limits{16, 20},
                     [&](std::size_t i, Hand<Piece>& hand) {
                       for (std::size_t at = 0; at < 50; ++at) {
                         ++handed;
                         hand(Piece{i, at, 10}, 10);
                       }
                     },
                     [](std::size_t i, Piece&&) {
                       if (i == 1) throw std::logic_error("consumer");
                     }),
                 std::logic_error)
        << workers;
    EXPECT_LE(handed.load(), 50u + 50u + 16u) << workers;
  }
}

// With no thread to be had the caller does all the work, streamed pieces
// and plain results alike, in the same order.
TEST(InOrder, CompletesOnTheCallingThreadWhenNoThreadCanBeHad) {
  auto alone = [] {
    if (!sl_testing::refuse_new_threads()) return false;
    const std::thread::id caller = std::this_thread::get_id();
    bool here = true;
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    stream<Piece>(
        30, 4, Limits{8, 10},
        [&](std::size_t i, Hand<Piece>& hand) {
          here = here && std::this_thread::get_id() == caller;
          for (std::size_t at = 0; at < pieces_of(i); ++at) hand(Piece{i, at, 100}, 100);
        },
        [&](std::size_t, Piece&& p) { seen.emplace_back(p.item, p.at); });
    std::vector<std::size_t> results;
    run<std::size_t>(
        30, 4, 4,
        [&](std::size_t i) { return here = here && std::this_thread::get_id() == caller, i; },
        [&](std::size_t, std::size_t i) { results.push_back(i); });
    return here && seen == every_piece(30) && results.size() == 30 && results.back() == 29;
  };
  EXPECT_EXIT(std::_Exit(alone() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
