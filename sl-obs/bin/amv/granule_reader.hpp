#pragma once
// The granules of a table run read ahead on a thread of their own: while
// the run turns the vectors of one granule into rows, the reading goes on
// with the rest of it and the granules after it, a few batches ahead. The
// thread drives the run's contained child (GranuleWorker), so the table's
// own process never calls the netCDF or HDF5 library.

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>

#include "granule_worker.hpp"

namespace sl_amv {

/// Reads granules one after the other on a thread of its own, at most a
/// few steps ahead of the caller, so that it holds a few batches of vectors
/// whatever the size of the granules. Without a thread the caller's own
/// calls read the steps.
class GranuleReader {
 public:
  /// Starts reading the granules at `paths`, which must outlive the reader,
  /// in a child that `worker` spawns.
  GranuleReader(const sl_store::child::Settings& worker,
                std::span<const std::filesystem::path> paths);
  /// Stops the reading (the step being read is read to its end) and waits
  /// for the thread; a child still running is killed.
  ~GranuleReader();
  GranuleReader(const GranuleReader&) = delete;
  GranuleReader& operator=(const GranuleReader&) = delete;

  /// Whether the thread runs: without it next() reads for itself.
  bool started() const { return thread_.joinable(); }
  /// The next step, once it is there (GranuleWorker::next).
  ReadStep next();
  /// Once every granule's counts were taken: the child's end
  /// (GranuleWorker::finish).
  sl_nexrad::s3::Result<void> finish();

 private:
  static constexpr std::size_t kStepsAhead = 3;

  void run();
  void read_all();
  /// Queues a step, waiting for room; false once the reader is stopping.
  bool hand(ReadStep step);

  GranuleWorker worker_;
  std::deque<ReadStep> steps_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool ended_ = false;                    ///< the thread has queued its last step
  sl_nexrad::s3::Result<void> finished_;  ///< the child's end, once ended_
  std::exception_ptr thrown_;             ///< the thread's exception, once ended_
  std::thread thread_;
};

}  // namespace sl_amv
