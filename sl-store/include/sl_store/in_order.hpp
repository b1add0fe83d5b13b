#pragma once
// Work on the items of a list by several threads, handed to one consumer in
// list order: each item is produced independently on some thread, and the
// calling thread consumes the results one after another exactly as a plain
// loop would, so the output does not depend on the number of threads.
//
// An item may be handed over in pieces as it is produced (`stream`): the
// pieces of the item being consumed flow to the consumer as they come, those
// of later items wait, and what waits is bounded by a count of items and by
// the bytes the producers state for their pieces, not by what an item holds.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sl_store/threads.hpp"

namespace sl_store::in_order {

/// What a run holds ahead of its consumer.
struct Limits {
  /// Items begun and not yet consumed, the one being consumed included (at
  /// least 1).
  std::size_t items = 1;
  /// Bytes of the pieces handed over and not yet consumed. A piece of the
  /// item being consumed is always taken when none of its own waits, so a
  /// piece larger than this still passes.
  std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();
};

namespace detail {

/// Thrown by a hand once the run stops, to end its producer; the run
/// catches it.
struct Stopped {};

/// The pieces of one item waiting for the consumer, and how it ended.
template <class Piece>
struct Slot {
  std::deque<std::pair<Piece, std::uint64_t>> pieces;  ///< with their stated bytes
  std::exception_ptr failure;
  bool done = false;
};

/// The state the threads share: who takes which index, and the pieces
/// waiting (slot i % items holds index i).
template <class Piece>
struct Shared {
  Shared(std::size_t n, Limits l) : count(n), limits(l), slots(l.items) {}

  const std::size_t count;
  const Limits limits;
  std::mutex mutex;
  std::condition_variable room;   ///< producers wait here for the consumer to move
  std::condition_variable ready;  ///< the consumer waits here for its index
  std::size_t next = 0;           ///< the first index nobody has taken
  std::size_t head = 0;           ///< the index being consumed; all below are
  std::uint64_t waiting = 0;      ///< bytes of the pieces waiting
  bool stop = false;
  std::vector<Slot<Piece>> slots;

  Slot<Piece>& slot(std::size_t i) { return slots[i % slots.size()]; }

  /// The next index for a worker, once it fits the items ahead; none when
  /// every index is taken or the run stops.
  std::optional<std::size_t> take() {
    std::unique_lock lock(mutex);
    room.wait(lock, [&] { return stop || next >= count || next < head + slots.size(); });
    if (stop || next >= count) return std::nullopt;
    return next++;
  }

  /// Whether a piece of `bytes` for index i may wait now: within the bytes
  /// limit, or the first waiting piece of the item being consumed.
  bool fits(std::size_t i, std::uint64_t bytes) {
    if (i == head && slot(i).pieces.empty()) return true;
    return bytes <= limits.bytes && waiting <= limits.bytes - bytes;
  }

  void hand(std::size_t i, Piece&& piece, std::uint64_t bytes) {
    {
      std::unique_lock lock(mutex);
      room.wait(lock, [&] { return stop || fits(i, bytes); });
      if (stop) throw Stopped{};
      slot(i).pieces.emplace_back(std::move(piece), bytes);
      waiting += bytes;
    }
    ready.notify_one();
  }

  void end(std::size_t i, std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex);
      slot(i).failure = std::move(failure);
      slot(i).done = true;
    }
    ready.notify_one();
  }

  void halt() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    room.notify_all();
  }
};

}  // namespace detail

/// What a producer hands its pieces to: `hand(piece, bytes)` passes one
/// piece on, after those handed before, with the bytes it holds as the
/// producer counts them. It waits while the run holds as much as its limits
/// allow; once the run stops it throws, to end the producer (which lets the
/// exception pass).
template <class Piece>
class Hand {
 public:
  void operator()(Piece&& piece, std::uint64_t bytes = 0) {
    if (direct_) {
      (*direct_)(std::move(piece));
      return;
    }
    shared_->hand(index_, std::move(piece), bytes);
  }

  Hand(detail::Shared<Piece>& shared, std::size_t index) : shared_(&shared), index_(index) {}
  explicit Hand(const std::function<void(Piece&&)>& direct) : direct_(&direct) {}

 private:
  detail::Shared<Piece>* shared_ = nullptr;
  std::size_t index_ = 0;
  const std::function<void(Piece&&)>* direct_ = nullptr;  ///< the consumer itself
};

/// Calls `produce(i, hand)` for every i in [0, n) on up to `workers`
/// threads besides the caller, each call handing its pieces to `hand`
/// (a Hand<Piece>), and `consume(i, piece)` on the calling thread for every
/// piece in ascending i, the pieces of one index in the order handed. An
/// index no worker has taken when its turn comes is produced by the caller,
/// its pieces consumed as they are handed, so the run completes even when
/// no thread can be had. A producer's exception is raised on the calling
/// thread once the pieces it handed before are consumed; one from `consume`
/// stops the producers before it propagates.
template <class Piece, class Produce, class Consume>
void stream(std::size_t n, unsigned workers, Limits limits, Produce produce, Consume consume) {
  if (limits.items == 0) limits.items = 1;
  detail::Shared<Piece> shared(n, limits);
  std::vector<std::thread> pool;
  struct Join {
    detail::Shared<Piece>& shared;
    std::vector<std::thread>& pool;
    ~Join() {
      shared.halt();
      for (std::thread& t : pool) t.join();
    }
  } join{shared, pool};
  for (unsigned w = 0; w < workers && w < n; ++w) {
    auto thread = threads::try_start([&] {
      while (auto i = shared.take()) {
        std::exception_ptr failure;
        try {
          Hand<Piece> hand(shared, *i);
          produce(*i, hand);
        } catch (const detail::Stopped&) {
          return;
        } catch (...) {
          failure = std::current_exception();
        }
        shared.end(*i, std::move(failure));
      }
    });
    if (!thread) break;  // no more threads to be had: fewer workers, or the caller alone
    pool.push_back(std::move(*thread));
  }
  for (std::size_t i = 0; i < n; ++i) {
    detail::Slot<Piece>& slot = shared.slot(i);
    std::unique_lock lock(shared.mutex);
    if (shared.next == i) {
      shared.next = i + 1;
      lock.unlock();
      const std::function<void(Piece &&)> direct = [&, i](Piece&& piece) {
        consume(i, std::move(piece));
      };
      Hand<Piece> hand(direct);
      produce(i, hand);
      lock.lock();
    } else {
      for (;;) {
        shared.ready.wait(lock, [&] { return slot.done || !slot.pieces.empty(); });
        if (slot.pieces.empty()) break;
        auto [piece, bytes] = std::move(slot.pieces.front());
        slot.pieces.pop_front();
        shared.waiting -= bytes;
        lock.unlock();
        shared.room.notify_all();  // room for more bytes
        consume(i, std::move(piece));
        lock.lock();
      }
      if (slot.failure) std::rethrow_exception(slot.failure);
    }
    slot = detail::Slot<Piece>();
    shared.head = i + 1;
    lock.unlock();
    shared.room.notify_all();  // one more index fits, and a new head may hand
  }
}

/// Calls `produce(i)` for every i in [0, n) on up to `workers` threads
/// besides the caller and `consume(i, result)` on the calling thread in
/// ascending i. At most `window` results (at least 1) are produced ahead of
/// the consumer, so what waits is bounded by the window whatever n is. As
/// `stream` with one piece an index, it completes when no thread can be
/// had, and raises a failure on either side on the calling thread.
template <class T, class Produce, class Consume>
void run(std::size_t n, unsigned workers, std::size_t window, Produce produce, Consume consume) {
  stream<T>(
      n, workers, Limits{window}, [&](std::size_t i, Hand<T>& hand) { hand(produce(i)); },
      [&](std::size_t i, T&& result) { consume(i, std::move(result)); });
}

}  // namespace sl_store::in_order
