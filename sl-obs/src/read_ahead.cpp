// A byte reader run on a thread of its own, a few chunks ahead of its
// caller (sl_obs::tar::read_ahead).

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "sl_obs/tar.hpp"
#include "sl_store/threads.hpp"

namespace sl_obs::tar {

namespace {

class ReadAheadReader final : public ByteReader {
 public:
  explicit ReadAheadReader(std::unique_ptr<ByteReader> inner) : inner_(std::move(inner)) {}
  ReadAheadReader(const ReadAheadReader&) = delete;
  ReadAheadReader& operator=(const ReadAheadReader&) = delete;
  ~ReadAheadReader() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  /// `inner` back, for a reader whose thread never started.
  std::unique_ptr<ByteReader> take_inner() { return std::move(inner_); }

  bool start() {
    std::optional<std::thread> thread = sl_store::threads::try_start([this] { fill(); });
    if (!thread) return false;
    thread_ = std::move(*thread);
    return true;
  }

  std::expected<std::size_t, std::string> read(char* out, std::size_t size) override {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
      if (thrown_) std::rethrow_exception(thrown_);
      if (!error_.empty()) return std::unexpected(error_);
      return 0;
    }
    std::string& chunk = ready_.front();
    const std::size_t n = std::min(size, chunk.size() - taken_);
    std::copy_n(chunk.data() + taken_, n, out);
    taken_ += n;
    if (taken_ == chunk.size()) {
      spare_ = std::move(chunk);
      ready_.pop_front();
      taken_ = 0;
      lock.unlock();
      wake_.notify_all();
    }
    return n;
  }

 private:
  // The thread: reads chunk after chunk while there is room, until the end,
  // a failure or the reader goes. An exception (running out of memory)
  // ends it as a value, raised again in the caller's read once the chunks
  // before it are taken, so the program's entry reports it as usual.
  void fill() {
    try {
      fill_chunks();
    } catch (...) {
      {
        const std::lock_guard lock(mutex_);
        thrown_ = std::current_exception();
        ended_ = true;
      }
      wake_.notify_all();
    }
  }

  void fill_chunks() {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || ready_.size() < kReadAheadChunks; });
        if (stopping_) return;
        chunk = std::move(spare_);
      }
      chunk.resize(kReadAheadChunkBytes);
      std::size_t filled = 0;
      std::string failure;
      // A chunk is filled whole (or to the end), so the caller takes few.
      while (filled < chunk.size()) {
        std::expected<std::size_t, std::string> got =
            inner_->read(chunk.data() + filled, chunk.size() - filled);
        if (!got) {
          failure = std::move(got.error());
          break;
        }
        if (*got == 0) break;
        filled += *got;
      }
      chunk.resize(filled);
      const bool last = filled < kReadAheadChunkBytes;
      {
        const std::lock_guard lock(mutex_);
        if (filled > 0) ready_.push_back(std::move(chunk));
        if (last) {
          ended_ = true;
          error_ = std::move(failure);
        }
      }
      wake_.notify_all();
      if (last) return;
    }
  }

  std::unique_ptr<ByteReader> inner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> ready_;  // chunks read, the caller taking the front
  std::size_t taken_ = 0;          // bytes of the front chunk taken
  std::string spare_;              // a taken chunk's buffer, for the next
  bool ended_ = false;             // the end or a failure was reached
  bool stopping_ = false;
  std::string error_;          // the failure, once ended_
  std::exception_ptr thrown_;  // an exception of the thread, once ended_
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ByteReader> read_ahead(std::unique_ptr<ByteReader> inner) {
  auto ahead = std::make_unique<ReadAheadReader>(std::move(inner));
  if (ahead->start()) return ahead;
  return ahead->take_inner();  // no thread: the caller reads `inner` itself
}

}  // namespace sl_obs::tar
