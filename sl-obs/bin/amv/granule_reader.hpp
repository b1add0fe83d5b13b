#pragma once
// The granules of a table run read ahead on a thread of their own: while
// the run turns the vectors of one granule into rows, the reading goes on
// with the rest of it and the granules after it, a few batches ahead.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sl_nexrad/error.hpp"
#include "sl_sat/dmw.hpp"

namespace sl_amv {

/// What a granule gives before its vectors: the size and SHA-256 of its
/// bytes, and its parsed name.
struct GranuleOpening {
  std::uint64_t size = 0;
  std::string sha256;
  sl_sat::dmw::DmwName name;
};

/// Reads the granule's bytes for their size and digest, then parses its
/// name; fails with "cannot read {}: {}" or the name's error.
sl_nexrad::s3::Result<GranuleOpening> open_granule(const std::filesystem::path& path);

/// One step of reading a run's granules. Each granule gives, in order, its
/// opening, the vectors its reading kept in batches, and its counts; a
/// failure is the last step of all.
using ReadStep =
    std::variant<sl_nexrad::s3::Result<GranuleOpening>, std::vector<sl_sat::dmw::DmwVector>,
                 sl_nexrad::s3::Result<sl_sat::dmw::DmwCounts>>;

/// Reads granules one after the other on a thread of its own, at most a
/// few steps ahead of the caller, so that it holds a few batches of vectors
/// whatever the size of the granules. Only that thread calls the netCDF
/// library while it runs.
class GranuleReader {
 public:
  /// Starts reading the granules at `paths`, which must outlive the reader;
  /// reads nothing when no thread can be had (see started).
  explicit GranuleReader(std::span<const std::filesystem::path> paths);
  /// Stops the reading (the granule being read is read to its end) and
  /// waits for the thread.
  ~GranuleReader();
  GranuleReader(const GranuleReader&) = delete;
  GranuleReader& operator=(const GranuleReader&) = delete;

  /// Whether the thread runs: without it the caller reads for itself.
  bool started() const { return thread_.joinable(); }
  /// The next step, once it is there; a failure past the last one.
  ReadStep next();

 private:
  static constexpr std::size_t kStepsAhead = 3;

  void run();
  /// Queues a step, waiting for room; false once the reader is stopping.
  bool hand(ReadStep step);

  std::span<const std::filesystem::path> paths_;
  std::deque<ReadStep> steps_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool ended_ = false;  ///< the thread has queued its last step
  std::thread thread_;
};

}  // namespace sl_amv
