#pragma once
// Work on the items of a list by several threads, handed to one consumer in
// list order: each item is produced independently on some thread, and the
// calling thread consumes the results one after another exactly as a plain
// loop would, so the output does not depend on the number of threads.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sl_store/threads.hpp"

namespace sl_store::in_order {

/// One produced item waiting for its turn.
template <class T>
struct Slot {
  std::optional<T> value;
  std::exception_ptr failure;
  bool done = false;
};

/// The state the threads share: who takes which index, and the results
/// waiting, `window` of them at most (slot i % window holds index i).
template <class T>
struct Shared {
  explicit Shared(std::size_t n, std::size_t w) : count(n), window(w), slots(w) {}

  const std::size_t count;
  const std::size_t window;
  std::mutex mutex;
  std::condition_variable room;   ///< workers wait here for the window to move
  std::condition_variable ready;  ///< the consumer waits here for its index
  std::size_t next = 0;           ///< the first index nobody has taken
  std::size_t consumed = 0;       ///< every index below has been consumed
  bool stop = false;
  std::vector<Slot<T>> slots;

  /// The next index for a worker, once the window has room; none when
  /// every index is taken or the run stops.
  std::optional<std::size_t> take() {
    std::unique_lock lock(mutex);
    room.wait(lock, [&] { return stop || next >= count || next < consumed + window; });
    if (stop || next >= count) return std::nullopt;
    return next++;
  }
};

/// Produces one index into its slot; a failure is kept for the consumer.
template <class T, class Produce>
void produce_into(Shared<T>& shared, std::size_t i, Produce& produce) {
  Slot<T> slot;
  try {
    slot.value.emplace(produce(i));
  } catch (...) {
    slot.failure = std::current_exception();
  }
  slot.done = true;
  {
    std::lock_guard lock(shared.mutex);
    shared.slots[i % shared.window] = std::move(slot);
  }
  shared.ready.notify_one();
}

/// The worker threads; destroyed, they stop at their next index and join.
template <class T>
struct Workers {
  Shared<T>& shared;
  std::vector<std::thread> threads;

  ~Workers() {
    {
      std::lock_guard lock(shared.mutex);
      shared.stop = true;
    }
    shared.room.notify_all();
    for (std::thread& t : threads) t.join();
  }
};

/// The result of index i on the calling thread: produced here when no
/// worker has taken it, else awaited; its slot is then free again.
template <class T, class Produce>
Slot<T> await(Shared<T>& shared, std::size_t i, Produce& produce) {
  std::unique_lock lock(shared.mutex);
  if (shared.next == i) {
    shared.next = i + 1;
    lock.unlock();
    produce_into(shared, i, produce);
    lock.lock();
  }
  shared.ready.wait(lock, [&] { return shared.slots[i % shared.window].done; });
  Slot<T> slot = std::move(shared.slots[i % shared.window]);
  shared.slots[i % shared.window] = Slot<T>();
  shared.consumed = i + 1;
  lock.unlock();
  shared.room.notify_one();  // one more index fits the window
  return slot;
}

/// Calls `produce(i)` for every i in [0, n) on up to `workers` threads
/// besides the caller and `consume(i, result)` on the calling thread in
/// ascending i. At most `window` results (at least 1) are produced ahead of
/// the consumer, so what waits is bounded by the window whatever n is. An
/// index no worker has taken when its turn comes is produced by the caller,
/// so the run completes even when no thread can be started. An exception
/// from `produce` is raised on the calling thread when its index comes up;
/// one from `consume` stops the workers before it propagates.
template <class T, class Produce, class Consume>
void run(std::size_t n, unsigned workers, std::size_t window, Produce produce, Consume consume) {
  Shared<T> shared(n, window == 0 ? 1 : window);
  Workers<T> pool{shared, {}};
  for (unsigned w = 0; w < workers && w < n; ++w) {
    auto thread = threads::try_start([&] {
      while (auto i = shared.take()) produce_into(shared, *i, produce);
    });
    if (!thread) break;  // no more threads to be had: fewer workers, or the caller alone
    pool.threads.push_back(std::move(*thread));
  }
  for (std::size_t i = 0; i < n; ++i) {
    Slot<T> slot = await(shared, i, produce);
    if (slot.failure) std::rethrow_exception(slot.failure);
    consume(i, std::move(*slot.value));
  }
}

}  // namespace sl_store::in_order
