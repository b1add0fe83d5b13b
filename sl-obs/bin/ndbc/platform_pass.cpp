#include "platform_pass.hpp"

#include <deque>
#include <future>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/ndbc/platform_file.hpp"

namespace sl_ndbc {

namespace ndbc = sl_obs::ndbc;
namespace text = sl_nexrad::text;
using sl_nexrad::s3::Instant;
using sl_store::files::FileReader;
using sl_store::files::ReadError;

namespace {

// The pieces parsed and hashed at a time beside the thread that reads.
constexpr std::size_t kWorkers = 4;
// Room past a piece's bytes for the unfinished line carried into it.
constexpr std::size_t kLineRoom = std::size_t{1} << 16;

// What a worker found in one piece, and the piece's buffer back for reuse.
struct PieceResult {
  ndbc::Counters counters;
  ndbc::HourlySelection selection;
  std::optional<Instant> latest;
  std::string piece;
};

// One piece's work: parsed, then fed to the file's digest once the piece
// before has been fed, so the digest goes through the pieces in file order
// while they are parsed side by side.
struct PieceJob {
  std::string piece;
  std::size_t from;  ///< where the data lines start (after the header)
  const ndbc::PlatformLayout& layout;
  HourWindow window;
  sl_nexrad::s3::Sha256& digest;
  std::shared_future<void> before;  ///< ready once the piece before is in the digest
  std::promise<void> hashed;

  PieceResult run() {
    PieceResult out{{}, ndbc::HourlySelection(window.start, window.end, window.match), {}, {}};
    ndbc::parse_report_lines(std::string_view(piece).substr(from), layout, out.counters,
                             [&](const ndbc::Report& report) {
                               out.selection.offer(report, out.counters);
                               if (!out.latest || report.time > *out.latest) {
                                 out.latest = report.time;
                               }
                             });
    before.wait();
    digest.update(piece);
    hashed.set_value();
    out.piece = std::move(piece);
    return out;
  }
};

// The state of one pass: the digest so far, the header's layout, the pieces
// being parsed (oldest first) and the choice joined from those done.
class Pass {
 public:
  Pass(const std::optional<HourWindow>& window, ndbc::Counters& counters)
      : window_(window.value_or(HourWindow{})),
        parsing_(window.has_value()),
        counters_(counters),
        selection_(window_.start, window_.end, window_.match) {
    std::promise<void> none;
    none.set_value();
    hashed_ = none.get_future().share();
  }

  bool parsing() const { return parsing_; }

  // A buffer for the next piece of `bytes`, one handed back by a worker when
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

  // Takes the next whole lines of the file (its first piece holds the header).
  void take(std::string piece) {
    std::size_t from = 0;
    if (!layout_) {
      if (piece.empty()) return;
      const std::size_t feed = piece.find('\n');
      if (!read_header(std::string_view(piece).substr(0, feed))) return;
      from = feed == std::string::npos ? piece.size() : feed + 1;
    }
    if (flying_.size() >= kWorkers) settle();
    std::promise<void> hashed;
    std::shared_future<void> before = std::exchange(hashed_, hashed.get_future().share());
    auto job = std::make_shared<PieceJob>(PieceJob{std::move(piece), from, *layout_, window_,
                                                   digest_, std::move(before), std::move(hashed)});
    // A thread when one can be had, else the piece is taken at get(), after
    // every piece before it (so the digest never waits on a later one). The
    // task is handed over as a copy, so the one left for that fallback still
    // holds the job.
    const auto task = [job] { return job->run(); };
    flying_.push_back(std::async(std::launch::async | std::launch::deferred, task));
  }

  PlatformPass finish(std::uint64_t bytes) {
    while (!flying_.empty()) settle();
    PlatformPass out{bytes, {}, std::move(selection_).finish(counters_), latest_};
    if (parsing_) out.sha256 = digest_.hex_final();
    return out;
  }

 private:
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

  // Joins the oldest piece's choice and counts.
  void settle() {
    PieceResult done = flying_.front().get();
    flying_.pop_front();
    counters_.reports_read += done.counters.reports_read;
    counters_.reports_malformed += done.counters.reports_malformed;
    counters_.reports_in_window += done.counters.reports_in_window;
    counters_.reports_not_nearest_hour += done.counters.reports_not_nearest_hour;
    selection_.append(std::move(done.selection), counters_);
    if (done.latest && (!latest_ || *done.latest > *latest_)) latest_ = done.latest;
    spare_.push_back(std::move(done.piece));
  }

  HourWindow window_;
  bool parsing_;
  ndbc::Counters& counters_;
  sl_nexrad::s3::Sha256 digest_;
  std::optional<ndbc::PlatformLayout> layout_;
  ndbc::HourlySelection selection_;
  std::optional<Instant> latest_;
  std::vector<std::string> spare_;
  std::shared_future<void> hashed_;  ///< ready once the last piece taken is in the digest
  // Last, so that its futures (whose destructors wait for their threads) go
  // before what the threads use.
  std::deque<std::future<PieceResult>> flying_;
};

}  // namespace

std::expected<PlatformPass, ReadError> pass_platform_file(const std::filesystem::path& path,
                                                          std::uint64_t cap,
                                                          const std::optional<HourWindow>& window,
                                                          ndbc::Counters& counters,
                                                          std::size_t piece_bytes) {
  auto reader = FileReader::open(path, cap);
  if (!reader) return std::unexpected(reader.error());
  Pass pass(window, counters);
  std::string buffer;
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
    next.assign(buffer, cut);
    buffer.resize(cut);
    pass.take(std::move(buffer));
    buffer = std::move(next);
    if (end) break;
  }
  return pass.finish(reader->bytes_read());
}

}  // namespace sl_ndbc
