#include "granule_reader.hpp"

#include <exception>
#include <utility>

#include "sl_store/threads.hpp"

namespace sl_amv {

namespace s3 = sl_nexrad::s3;

GranuleReader::GranuleReader(const sl_store::child::Settings& worker,
                             std::span<const std::filesystem::path> paths)
    : worker_(worker, paths) {
  // With no thread to be had, next() reads for the caller.
  if (auto thread = sl_store::threads::try_start([this] { run(); })) thread_ = std::move(*thread);
}

GranuleReader::~GranuleReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool GranuleReader::hand(ReadStep step) {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return stopping_ || steps_.size() < kStepsAhead; });
  if (stopping_) return false;
  steps_.push_back(std::move(step));
  lock.unlock();
  wake_.notify_all();
  return true;
}

// An exception (running out of memory while a granule's vectors arrive)
// ends the thread as a value, raised again in the caller's next() once the
// steps before it are taken, so the program's entry reports it as usual.
void GranuleReader::run() {
  try {
    read_all();
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      thrown_ = std::current_exception();
      ended_ = true;
    }
    wake_.notify_all();
  }
}

void GranuleReader::read_all() {
  bool handed = true;
  while (handed && !worker_.done()) handed = hand(worker_.next());
  // Every granule given (or a failure, which leaves no child): the child's end.
  s3::Result<void> finished = handed ? worker_.finish() : s3::Result<void>{};
  {
    std::lock_guard lock(mutex_);
    finished_ = std::move(finished);
    ended_ = true;
  }
  wake_.notify_all();
}

ReadStep GranuleReader::next() {
  if (!started()) return worker_.next();
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !steps_.empty() || ended_; });
  if (steps_.empty()) {
    if (thrown_) std::rethrow_exception(thrown_);
    return s3::Result<sl_sat::dmw::DmwCounts>(s3::fail("no granule left to read"));
  }
  ReadStep step = std::move(steps_.front());
  steps_.pop_front();
  lock.unlock();
  wake_.notify_all();
  return step;
}

s3::Result<void> GranuleReader::finish() {
  if (!started()) return worker_.finish();
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return ended_; });
  if (thrown_) std::rethrow_exception(thrown_);
  return finished_;
}

}  // namespace sl_amv
