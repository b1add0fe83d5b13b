#include "platform_pass.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/ndbc/platform_file.hpp"
#include "sl_store/cores.hpp"
#include "sl_store/threads.hpp"

namespace sl_ndbc {

namespace ndbc = sl_obs::ndbc;
namespace text = sl_nexrad::text;
using sl_nexrad::s3::Instant;
using sl_store::files::FileReader;
using sl_store::files::ReadError;

namespace {

// Room past a piece's bytes for the unfinished line carried into it.
constexpr std::size_t kLineRoom = std::size_t{1} << 16;
// The pieces in flight beyond one per thread: enough that the reader, the
// digest and the join need not wait on each other piece by piece.
constexpr std::size_t kSpareSlots = 2;

// One piece in flight: its bytes, where its data lines start (after the
// header), and what its parse found. Each flag is set under the pass's lock
// once its work is done; until all three are, only the threads doing that
// work touch the piece.
struct Piece {
  std::string bytes;
  std::size_t from = 0;
  ndbc::Counters counters;
  std::optional<ndbc::HourlySelection> selection;
  std::optional<Instant> latest;
  std::exception_ptr failure;
  bool parsed = false;
  bool hashed = false;
  bool joined = false;
};

// The state of one pass. The calling thread reads the pieces; one thread
// feeds them to the digest in file order as soon as they are read, another
// joins their choices and counts in file order as they are parsed, and the
// parsing threads take the pieces in turn. A piece's slot (and its buffer)
// is used again once it is hashed and joined, so memory stays within a few
// pieces. Work no thread is there for is done by the thread that waits on
// it: the joining one parses an untaken piece, the calling one hashes and
// joins without their threads.
class Pass {
 public:
  Pass(const std::optional<HourWindow>& window, ndbc::Counters& counters, unsigned threads,
       std::uint64_t stated_bytes)
      : window_(window.value_or(HourWindow{})),
        parsing_(window.has_value()),
        stated_bytes_(stated_bytes),
        threads_wanted_(threads),
        counters_(counters),
        selection_(window_.start, window_.end, window_.match),
        ring_(threads + kSpareSlots) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass() { stop(); }

  bool parsing() const { return parsing_; }

  // A buffer for the next piece of `bytes`, one of a piece that is done when
  // there is one, with room for a piece and the start of its first line.
  std::string buffer(std::size_t bytes) {
    std::string out;
    if (!spare_.empty()) {
      out = std::move(spare_.back());
      spare_.pop_back();
      out.clear();
    }
    out.reserve(bytes + kLineRoom);
    return out;
  }

  // Takes the next whole lines of the file (its first piece holds the
  // header); `last` when no piece follows. A file of one piece is done on
  // this thread alone.
  void take(std::string piece, bool last) {
    std::size_t from = 0;
    if (!layout_) {
      if (piece.empty()) return;
      const std::size_t feed = piece.find('\n');
      if (!read_header(std::string_view(piece).substr(0, feed))) return;
      from = feed == std::string::npos ? piece.size() : feed + 1;
      if (!last) start_threads();
    }
    if (taken_ - released_ == ring_.size()) release();
    Piece& slot = at(taken_);
    slot.bytes = std::move(piece);
    slot.from = from;
    {
      std::lock_guard lock(mutex_);
      ++taken_;
    }
    work_.notify_all();
  }

  PlatformPass finish(std::uint64_t bytes) {
    while (released_ < taken_) release();
    stop();
    PlatformPass out{bytes, {}, std::move(selection_).finish(counters_), latest_};
    if (parsing_) out.sha256 = digest_.hex_final();
    return out;
  }

 private:
  Piece& at(std::size_t i) { return ring_[i % ring_.size()]; }

  // A first line without the time columns ends the parsing (the file is
  // still read through).
  bool read_header(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string lossy;
    if (!text::is_utf8(line)) line = lossy = text::lossy_utf8(line);
    layout_ = ndbc::platform_layout_of(line);
    if (layout_) return true;
    ++counters_.files_without_standard_header;
    parsing_ = false;
    return false;
  }

  // The digest's thread, the joining one, then the parsing ones, as many as
  // can be had.
  void start_threads() {
    threads_.reserve(threads_wanted_);
    // Each start is made only while the ones before it were had: once no
    // more threads are to be had, those there are do the rest.
    auto start = [this](auto work) {
      if (threads_.size() >= threads_wanted_) return false;
      auto thread = sl_store::threads::try_start(std::move(work));
      if (thread) threads_.push_back(std::move(*thread));
      return thread.has_value();
    };
    hashing_ = start([this] { hash_pieces(); });
    joining_ = hashing_ && start([this] { join_pieces(); });
    while (joining_ && start([this] { parse_pieces(); })) {
    }
  }

  void parse(Piece& piece) const {
    piece.selection.emplace(window_.start, window_.end, window_.match);
    ndbc::parse_report_lines(std::string_view(piece.bytes).substr(piece.from), *layout_,
                             piece.counters, [&](const ndbc::Report& report) {
                               piece.selection->offer(report, piece.counters);
                               if (!piece.latest || report.time > *piece.latest) {
                                 piece.latest = report.time;
                               }
                             });
    piece.selection->settle(piece.counters);
  }

  // A parsing thread: the next piece nobody has taken, until the pass stops.
  void parse_pieces() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return stopping_ || claimed_ < taken_; });
      if (stopping_) return;
      Piece& piece = at(claimed_++);
      lock.unlock();
      try {
        parse(piece);
      } catch (...) {
        piece.failure = std::current_exception();
      }
      lock.lock();
      piece.parsed = true;
      done_.notify_all();
    }
  }

  // The digest's thread: every piece in file order, until the pass stops.
  void hash_pieces() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return stopping_ || hashed_ < taken_; });
      if (stopping_) return;
      Piece& piece = at(hashed_);
      lock.unlock();
      digest_.update(piece.bytes);
      lock.lock();
      piece.hashed = true;
      ++hashed_;
      done_.notify_all();
    }
  }

  // The joining thread: every piece in file order, until the pass stops. A
  // failure is kept for the calling thread, and nothing more is joined.
  void join_pieces() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return stopping_ || joined_ < taken_; });
      if (stopping_) return;
      const std::size_t i = joined_;
      if (!failure_) {
        lock.unlock();
        std::exception_ptr failure;
        try {
          join(i);
        } catch (...) {
          failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
      }
      at(i).joined = true;
      ++joined_;
      done_.notify_all();
    }
  }

  // Joins the choice and counts of piece `i`, the next in file order,
  // parsing it here when no thread has taken it.
  void join(std::size_t i) {
    Piece& piece = at(i);
    std::unique_lock lock(mutex_);
    if (claimed_ == i) {
      ++claimed_;
      lock.unlock();
      parse(piece);
      lock.lock();
      piece.parsed = true;
    }
    done_.wait(lock, [&] { return piece.parsed; });
    lock.unlock();
    if (piece.failure) std::rethrow_exception(piece.failure);
    counters_.add(piece.counters);
    selection_.append(std::move(*piece.selection), counters_);
    if (i == 0) {
      // Room for as many picks per byte over the whole file as the first
      // piece held, so that the picks are not moved again as they grow.
      const std::uint64_t bytes = piece.bytes.size() - piece.from;
      std::uint64_t picks = 0;
      if (bytes > 0 &&
          !__builtin_mul_overflow(selection_.size(), (stated_bytes_ + bytes - 1) / bytes, &picks)) {
        selection_.reserve(static_cast<std::size_t>(picks));
      }
    }
    if (piece.latest && (!latest_ || *piece.latest > *latest_)) latest_ = piece.latest;
  }

  // Waits for the oldest piece to be hashed and joined (doing either here
  // when its thread is missing) and frees its slot.
  void release() {
    Piece& piece = at(released_);
    if (!hashing_) digest_.update(piece.bytes);
    if (!joining_) join(released_);
    std::unique_lock lock(mutex_);
    if (!hashing_) piece.hashed = true;
    if (!joining_) piece.joined = true;
    done_.wait(lock, [&] { return piece.hashed && piece.joined; });
    if (failure_) std::rethrow_exception(failure_);
    lock.unlock();
    spare_.push_back(std::move(piece.bytes));
    piece = Piece{};
    ++released_;
  }

  // Stops the threads at their next piece and waits for them.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  HourWindow window_;
  bool parsing_;
  std::uint64_t stated_bytes_;  ///< the file's size when it was opened
  unsigned threads_wanted_;
  ndbc::Counters& counters_;
  sl_nexrad::s3::Sha256 digest_;
  std::optional<ndbc::PlatformLayout> layout_;
  ndbc::HourlySelection selection_;
  std::optional<Instant> latest_;
  std::vector<std::string> spare_;

  std::mutex mutex_;
  std::condition_variable work_;  ///< a piece was taken, or the pass stops
  std::condition_variable done_;  ///< a piece was parsed, hashed or joined
  std::vector<Piece> ring_;       ///< piece i in slot i % size
  std::size_t taken_ = 0;         ///< pieces taken so far
  std::size_t claimed_ = 0;       ///< pieces whose parse has begun
  std::size_t hashed_ = 0;        ///< pieces the digest's thread has fed
  std::size_t joined_ = 0;        ///< pieces joined
  std::size_t released_ = 0;      ///< pieces whose slot is free again
  std::exception_ptr failure_;    ///< what stopped the joining thread
  bool stopping_ = false;
  bool hashing_ = false;  ///< whether the digest's thread runs
  bool joining_ = false;  ///< whether the joining thread runs
  std::vector<std::thread> threads_;
};

}  // namespace

unsigned default_pass_threads() {
  // The reading thread keeps a core, and one is left free, so that the
  // digest's thread, which sets the pace, never waits for a busy core.
  // At least one thread for each of the three tasks.
  return std::max(3u, sl_store::cores::threads_for(2, kMostParsers + 2));
}

std::expected<PlatformPass, ReadError> pass_platform_file(
    const std::filesystem::path& path, std::uint64_t cap, const std::optional<HourWindow>& window,
    ndbc::Counters& counters, std::size_t piece_bytes, unsigned threads) {
  auto reader = FileReader::open(path, cap);
  if (!reader) return std::unexpected(reader.error());
  Pass pass(window, counters, threads, reader->stated_size());
  std::string buffer = pass.buffer(piece_bytes);
  while (true) {
    const std::size_t old = buffer.size();
    auto got = reader->append_to(buffer, piece_bytes);
    if (!got) return std::unexpected(got.error());
    const bool end = *got < piece_bytes;
    if (!pass.parsing()) {
      buffer.clear();
      if (end) break;
      continue;
    }
    const std::string_view fresh = std::string_view(buffer).substr(old);
    // The piece ends after the last line feed; what follows starts the next
    // one (the bytes before `old` hold no line feed).
    const std::size_t feed = fresh.rfind('\n');
    if (feed == std::string_view::npos && !end) continue;
    const std::size_t cut = end ? buffer.size() : old + feed + 1;
    std::string next = pass.buffer(piece_bytes);
    next.append(buffer, cut);
    buffer.resize(cut);
    pass.take(std::move(buffer), end);
    buffer = std::move(next);
    if (end) break;
  }
  return pass.finish(reader->bytes_read());
}

}  // namespace sl_ndbc
