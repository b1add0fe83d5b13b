#include "table_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "sl_nexrad/text.hpp"
#include "sl_store/cores.hpp"
#include "sl_store/error.hpp"
#include "sl_store/threads.hpp"

namespace sl_obs::table::detail {

namespace text = sl_nexrad::text;
using sl_nexrad::s3::fail;

namespace {

// A part's text starts with about a mebibyte of room.
constexpr std::size_t kPartBytes = std::size_t{1} << 20;

}  // namespace

TableStream::TableStream(std::filesystem::path path) : path_(std::move(path)) {
  const std::filesystem::path parent = path_.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      failure_ = "cannot create " + text::path_text(parent) + ": " +
                 sl_store::error::os_error_text(ec.value());
      return;
    }
  }
  auto file = sl_store::files::AtomicFile::create(path_);
  if (!file) {
    failure_ = "cannot write " + text::path_text(path_) + ": " +
               sl_store::error::os_error_text(file.error().os_errno);
    return;
  }
  file_.emplace(std::move(*file));
  std::string header(kHeader);
  header += '\n';
  take_in(header);
}

TableStream::~TableStream() {
  stop_rendering();
  stop_sending();
}

TableRow& TableStream::next_slot() {
  if (filled_ == kBatchRows) send_batch();
  if (filling_rows_.size() == filled_) filling_rows_.emplace_back();
  return filling_rows_[filled_++];
}

void TableStream::push(const TableRow& row) { next_slot() = row; }

void TableStream::push(TableRow&& row) { next_slot() = std::move(row); }

void TableStream::send_batch() {
  if (!threads_tried_) {
    threads_tried_ = true;
    for (Renderer& r : renderers_) {
      auto thread = sl_store::threads::try_start([this, &r] { render_batches(r); });
      if (!thread) {
        stop_rendering();  // not every thread to be had: the caller renders
        break;
      }
      r.thread = std::move(*thread);
    }
  }
  Renderer& renderer = renderers_[next_renderer_];
  next_renderer_ = (next_renderer_ + 1) % kRenderers;
  collect(renderer);
  std::swap(filling_rows_, renderer.rows);
  renderer.count = std::exchange(filled_, 0);
  if (!renderer.thread.joinable()) {
    for (std::size_t i = 0; i < renderer.count; ++i) {
      renderer.lines.append(renderer.text, renderer.rows[i]);
    }
    write_text(renderer.text);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    renderer.busy = true;
    renderer.holds_text = true;
  }
  wake_.notify_all();
}

void TableStream::collect(Renderer& renderer) {
  {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&renderer] { return !renderer.busy; });
  }
  if (renderer.thrown) std::rethrow_exception(std::exchange(renderer.thrown, nullptr));
  if (!renderer.holds_text) return;
  renderer.holds_text = false;
  write_text(renderer.text);
}

// An exception (running out of memory) ends the thread as a value, raised
// again on the calling thread when it collects this renderer's text.
void TableStream::render_batches(Renderer& renderer) {
  try {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return renderer.busy || closing_; });
      if (!renderer.busy) return;
      lock.unlock();
      for (std::size_t i = 0; i < renderer.count; ++i) {
        renderer.lines.append(renderer.text, renderer.rows[i]);
      }
      lock.lock();
      renderer.busy = false;
      wake_.notify_all();
    }
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      renderer.thrown = std::current_exception();
      renderer.busy = false;
    }
    wake_.notify_all();
  }
}

namespace {

// Rows counted per variable in the order the names first come; a part
// holds a few variables, most often the one of the last row.
class PartCounts {
 public:
  void add(const std::string& variable) {
    if (last_ < counts_.size() && counts_[last_].first == variable) {
      ++counts_[last_].second;
      return;
    }
    for (last_ = 0; last_ < counts_.size(); ++last_) {
      if (counts_[last_].first == variable) {
        ++counts_[last_].second;
        return;
      }
    }
    counts_.emplace_back(variable, 1);
  }

  /// Adds the counts into `counts` and starts again from none.
  void move_into(VariableCounts& counts) {
    for (const auto& [variable, n] : counts_) counts[variable] += n;
    counts_.clear();
    last_ = 0;
  }

 private:
  std::vector<std::pair<std::string, std::uint64_t>> counts_;
  std::size_t last_ = 0;
};

// One part's text and counts, made on a thread and taken by the writer.
struct PartText {
  std::string text;
  PartCounts counts;
  std::uint64_t rows = 0;
  bool ready = false;
};

// Renders a part's rows into its text with the thread's own renderer; a
// row handed over is rendered as a kept one is.
class PartSink final : public RowSink {
 public:
  using RowSink::push;
  PartSink(LineRenderer& lines, PartText& part) : lines_(lines), part_(part) {}
  void push(const TableRow& row) override {
    part_.counts.add(row.variable);
    ++part_.rows;
    lines_.append(part_.text, row);
  }

 private:
  LineRenderer& lines_;
  PartText& part_;
};

void make_part(const PartMaker& make, std::size_t part, LineRenderer& lines, PartText& out) {
  // A slot's text keeps the room of an earlier one once it has been
  // written; the first ones start with a piece's room.
  out.text.reserve(kPartBytes);
  PartSink sink(lines, out);
  make(part, sink);
}

}  // namespace

// Part i is made in slot i % slots. A thread takes the next part only once
// the part that held its slot is written, so at most `slots` parts' texts
// are held however many parts there are.
std::uint64_t TableStream::push_parts(std::size_t parts, const PartMaker& make,
                                      VariableCounts& counts) {
  write_batches();
  // The hashing and the writing thread and this one, which hands their
  // texts over, each keep a core: a thread woken onto a busy core waits for
  // the scheduler's slice there, and the hashing one sets the pace.
  const std::size_t threads = std::min<std::size_t>(
      parts, sl_store::cores::threads_for(3, static_cast<unsigned>(kPartThreads)));
  std::vector<PartText> slots(std::max<std::size_t>(1, 2 * threads));
  std::mutex mutex;
  std::condition_variable wake;
  std::size_t next = 0;     // the next part to make
  std::size_t written = 0;  // the parts whose slot is free again
  // The first exception of a thread (running out of memory): no part is
  // taken after it, and it is raised again here once every thread ended.
  std::exception_ptr thrown;
  auto stop_parts = [&] {
    {
      std::lock_guard lock(mutex);
      next = parts;
    }
    wake.notify_all();
  };
  auto work = [&] {
    try {
      LineRenderer lines;
      std::unique_lock lock(mutex);
      for (;;) {
        wake.wait(lock, [&] { return next == parts || next < written + slots.size(); });
        if (next == parts) return;
        const std::size_t part = next++;
        PartText& slot = slots[part % slots.size()];
        lock.unlock();
        make_part(make, part, lines, slot);
        lock.lock();
        slot.ready = true;
        wake.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard lock(mutex);
        if (!thrown) thrown = std::current_exception();
      }
      stop_parts();
    }
  };
  std::vector<std::thread> workers;
  while (workers.size() < threads) {
    auto thread = sl_store::threads::try_start(work);
    if (!thread) break;  // fewer threads, or none: then the caller makes the parts
    workers.push_back(std::move(*thread));
  }
  auto join_workers = [&] {
    for (std::thread& worker : workers) worker.join();
  };
  LineRenderer own;  // the caller's, when no thread could be had
  std::uint64_t rows = 0;
  try {
    for (std::size_t part = 0; part < parts; ++part) {
      PartText& slot = slots[part % slots.size()];
      if (workers.empty()) {
        make_part(make, part, own, slot);
      } else {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return slot.ready || thrown; });
        if (thrown) break;
      }
      rows += std::exchange(slot.rows, 0);
      slot.counts.move_into(counts);
      write_text(slot.text);
      {
        std::lock_guard lock(mutex);
        slot.ready = false;
        ++written;
      }
      wake.notify_all();
    }
  } catch (...) {
    stop_parts();
    join_workers();
    throw;
  }
  join_workers();
  if (thrown) std::rethrow_exception(thrown);
  return rows;
}

void TableStream::write_batches() {
  if (filled_ > 0) send_batch();
  // The renderers' last texts, oldest first.
  for (std::size_t k = 0; k < kRenderers; ++k) {
    collect(renderers_[(next_renderer_ + k) % kRenderers]);
  }
}

void TableStream::stop_rendering() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (Renderer& r : renderers_) {
    if (r.thread.joinable()) r.thread.join();
  }
}

void TableStream::take_in(std::string_view bytes) {
  digest_.update(bytes);
  write_out(bytes);
}

void TableStream::write_out(std::string_view bytes) {
  if (!failure_.empty() || !file_) return;
  bytes_ += bytes.size();
  if (auto written = file_->write(bytes); !written) {
    failure_ = "cannot write " + text::path_text(path_) + ": " +
               sl_store::error::os_error_text(written.error().os_errno);
  }
}

// The digest and the write each go through the texts on a thread of their
// own; neither waits for the other unless it is a whole ring of texts ahead.
void TableStream::write_text(std::string& text) {
  if (!start_sending()) {
    take_in(text);  // no threads to be had: the caller does the work
    text.clear();
    return;
  }
  std::unique_lock lock(send_mutex_);
  send_wake_.wait(lock, [this] { return handed_ - std::min(hashed_, written_) < kSendSlots; });
  // Neither thread reads this slot again until the count below includes it.
  std::swap(sent_texts_[handed_ % kSendSlots], text);
  text.clear();
  ++handed_;
  lock.unlock();
  send_wake_.notify_all();
}

bool TableStream::start_sending() {
  if (send_tried_) return hasher_.joinable() && writer_.joinable();
  send_tried_ = true;
  auto hasher = sl_store::threads::try_start([this] { send_texts(hashed_, true); });
  if (hasher) hasher_ = std::move(*hasher);
  auto writer =
      hasher ? sl_store::threads::try_start([this] { send_texts(written_, false); }) : std::nullopt;
  if (!writer) {
    stop_sending();
    return false;
  }
  writer_ = std::move(*writer);
  return true;
}

void TableStream::send_texts(std::uint64_t& done, bool hashing) {
  std::unique_lock lock(send_mutex_);
  for (;;) {
    send_wake_.wait(lock, [&] { return done < handed_ || send_closing_; });
    if (done == handed_) return;
    const std::string& text = sent_texts_[done % kSendSlots];
    lock.unlock();
    if (hashing) {
      digest_.update(text);
    } else {
      write_out(text);
    }
    lock.lock();
    ++done;
    send_wake_.notify_all();
  }
}

void TableStream::stop_sending() {
  {
    std::lock_guard lock(send_mutex_);
    send_closing_ = true;
  }
  send_wake_.notify_all();
  if (hasher_.joinable()) hasher_.join();
  if (writer_.joinable()) writer_.join();
}

Result<std::pair<std::string, std::uint64_t>> TableStream::seal() {
  write_batches();
  stop_rendering();
  stop_sending();
  if (finished_) {
    return fail("cannot write " + text::path_text(path_) + ": " +
                sl_store::error::os_error_text(EINVAL));
  }
  finished_ = true;
  for (Renderer& r : renderers_) {
    std::vector<TableRow>().swap(r.rows);
    std::string().swap(r.text);
  }
  for (std::string& text : sent_texts_) std::string().swap(text);
  if (!failure_.empty()) {
    if (file_) file_->discard();
    return fail(failure_);
  }
  return std::make_pair(digest_.hex_final(), bytes_);
}

Result<void> TableStream::sync() {
  if (auto sealed = file_->seal(); !sealed) {
    return fail("cannot write " + text::path_text(path_) + ": " +
                sl_store::error::os_error_text(sealed.error().os_errno));
  }
  return {};
}

Result<void> TableStream::place() {
  int err = file_ ? 0 : EINVAL;
  if (file_) {
    if (auto placed = file_->commit(); !placed) err = placed.error().os_errno;
  }
  if (err != 0) {
    return fail("cannot write " + text::path_text(path_) + ": " +
                sl_store::error::os_error_text(err));
  }
  return {};
}

}  // namespace sl_obs::table::detail
