#include "sl_obs/table.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "sl_nexrad/text.hpp"
#include "sl_obs/digest_beside.hpp"
#include "sl_obs/files.hpp"
#include "sl_store/cores.hpp"
#include "sl_store/error.hpp"
#include "sl_store/threads.hpp"

namespace sl_obs::table {

namespace text = sl_nexrad::text;
using sl_nexrad::s3::fail;

double wrap_longitude(double longitude) {
  double x = std::fmod(longitude + 180.0, 360.0);
  if (x < 0) x += 360.0;
  double y = x - 180.0;
  if (!(y < 180.0)) y -= 360.0;
  // fmod of an infinity is NaN, and NaN stays NaN through the steps above.
  return y;
}

std::string stamp(std::optional<Instant> t) {
  return t ? sl_nexrad::s3::format_utc(*t, "Z") : std::string();
}

std::string trim_float(double value) { return text::shortest(value); }

std::string revision_of(std::string_view s) {
  std::size_t chars = 0, i = 0;
  while (i < s.size() && chars < 12) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(s.substr(0, i));
}

std::string safe_station_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto b = static_cast<unsigned char>(id[i]);
    // The C1 controls U+0080-U+009F (UTF-8 C2 80 to C2 9F) are control
    // characters too; U+0085 ends a line for some readers.
    const bool c1 = b == 0xC2 && i + 1 < id.size() &&
                    static_cast<unsigned char>(id[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(id[i + 1]) <= 0x9F;
    if (c1) ++i;
    out += (b == ',' || b == '"' || b < 0x20 || b == 0x7F || c1) ? '_' : id[i];
  }
  return out;
}

void TableRow::append_csv_line(std::string& out) const {
  auto time_field = [&out](const std::optional<Instant>& t) {
    if (t) sl_nexrad::s3::append_utc(out, *t, "Z");
    out += ',';
  };
  out += source;
  out += ',';
  out += station_id;
  out += ',';
  text::append_fixed(out, latitude_deg, 5);
  out += ',';
  text::append_fixed(out, wrap_longitude(longitude_deg), 5);
  out += ',';
  text::append_fixed(out, elevation_m, 1);
  out += ',';
  if (level_pa) text::append_fixed(out, *level_pa, 1);
  out += ',';
  time_field(valid_time);
  out += variable;
  out += ',';
  text::append_shortest(out, value);
  out += ',';
  text::append_shortest(out, error);
  out += ',';
  out += measurement;
  out += ',';
  time_field(nominal_time);
  time_field(published_time);
  time_field(received_time);
  out += revision;
  out += '\n';
}

std::string TableRow::csv_line() const {
  std::string out;
  append_csv_line(out);
  out.pop_back();
  return out;
}

namespace {

// A piece of the text holds about a mebibyte; it is closed once less room
// than an ordinary line needs is left in it (the renderer asks for room for
// the longest numbers, some 700 bytes, besides the line's texts).
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kLineRoom = 2048;

std::uint64_t bits_of(double v) {
  std::uint64_t out = 0;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

std::int64_t whole_second(Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The room one number's text can take: the longest fixed-notation form of
// a double (309 integer digits, or a fraction of 324 zeros and digits) with
// its sign.
constexpr std::size_t kNumberRoom = 352;

char* put_text(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Writes `value` with `decimals` (0 to 5) decimals exactly as
// text::append_fixed does, without the general algorithm below 1e13: the
// double is m * 2^-s exactly (m below 2^53), so m * 10^decimals fits in
// 128 bits and dropping its s low bits, rounding half to even on what they
// hold, gives the exact value rounded to the decimals, as to_chars rounds
// it. The sign follows the sign bit, as there.
char* put_fixed(char* p, double value, int decimals) {
  constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000};
  if (!(std::fabs(value) < 1e13)) {  // NaN and the infinities too
    std::string general;
    text::append_fixed(general, value, decimals);
    return put_text(p, general);
  }
  const std::uint64_t bits = bits_of(value);
  const int biased = static_cast<int>(bits >> 52 & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased != 0) mantissa |= std::uint64_t{1} << 52;
  const int shift = 1075 - std::max(biased, 1);  // at least 9 below 1e13
  std::uint64_t scaled = 0;
  // Past 70 bits the product lies below half of the unit dropped: it is 0.
  if (shift <= 70) {
    using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(mantissa) * kPowers[decimals];
    scaled = static_cast<std::uint64_t>(product >> shift);
    const Wide rest = product & ((Wide{1} << shift) - 1);
    const Wide half = Wide{1} << (shift - 1);
    if (rest > half || (rest == half && (scaled & 1) != 0)) ++scaled;
  }
  if (std::signbit(value)) *p++ = '-';
  const std::uint64_t power = kPowers[decimals];
  p = std::to_chars(p, p + 20, scaled / power).ptr;
  if (decimals == 0) return p;
  *p++ = '.';
  std::uint64_t fraction = scaled % power;
  for (int i = decimals - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return p + decimals;
}

void append_fixed_fast(std::string& out, double value, int decimals) {
  char digits[kNumberRoom];
  out.append(digits, put_fixed(digits, value, decimals));
}

// Writes the shortest round-trip text of `value` (text::append_shortest)
// without the general algorithm for the values tables mostly hold: a
// magnitude below 1e9 with at most four decimals. For such a value the
// digit string m / 10^k with the fewest decimals k that reads back as the
// value (the division of two exact doubles is correctly rounded, as reading
// the text is) is the shortest one, and no other string of k decimals
// reads back as it (doubles below 1e9 lie closer together than 1e-4).
// A value that reads back from m / 10^k lies within 1.2e-7 (its unit in the
// last place) of it, so its 1e4 multiple lies within 0.003 of an integer:
// one further from every integer has more decimals and is left to the
// general algorithm at once.
char* put_value(char* p, double value) {
  constexpr double kScales[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
  if (!std::isfinite(value)) {
    std::string word;
    text::append_shortest(word, value);
    return put_text(p, word);
  }
  const double magnitude = std::fabs(value);
  const double fourth = magnitude * 1e4;
  if (magnitude < 1e9 && magnitude != 0 && std::fabs(fourth - std::nearbyint(fourth)) < 0.01) {
    for (int k = 0; k < 5; ++k) {
      const double scaled = std::nearbyint(magnitude * kScales[k]);
      if (scaled / kScales[k] != magnitude) continue;
      char digits[24];
      char* end =
          std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(scaled)).ptr;
      const auto count = static_cast<int>(end - digits);
      if (std::signbit(value)) *p++ = '-';
      if (k == 0) return put_text(p, {digits, end});
      if (count <= k) {
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', static_cast<std::size_t>(k - count));
        return put_text(p + (k - count), {digits, end});
      }
      p = put_text(p, {digits, end - k});
      *p++ = '.';
      return put_text(p, {end - k, end});
    }
  }
  // The general algorithm, as text::append_shortest calls it.
  return std::to_chars(p, p + kNumberRoom, value, std::chars_format::fixed).ptr;
}

void append_time_field(std::string& out, const std::optional<Instant>& t) {
  out += ',';
  if (t) sl_nexrad::s3::append_utc(out, *t, "Z");
}

}  // namespace

detail::TableText::TableText() {
  pieces_.emplace_back();
  pieces_.back().reserve(kPieceBytes);
  pieces_.back() += kHeader;
  pieces_.back() += '\n';
}

std::string& detail::TableText::line_space() {
  if (pieces_.empty()) pieces_.emplace_back().reserve(kPieceBytes);  // a moved-from text
  std::string& last = pieces_.back();
  if (last.capacity() - last.size() >= kLineRoom) return last;
  full_bytes_ += last.size();
  std::string& next = pieces_.emplace_back();
  next.reserve(kPieceBytes);
  return next;
}

std::uint64_t detail::TableText::size() const {
  return pieces_.empty() ? 0 : full_bytes_ + pieces_.back().size();
}

std::string detail::TableText::joined() const {
  std::string out;
  out.reserve(size());
  for (const std::string& piece : pieces_) out += piece;
  return out;
}

void detail::LineRenderer::refresh(const TableRow& row) {
  const std::uint64_t lat = bits_of(row.latitude_deg);
  const std::uint64_t lon = bits_of(row.longitude_deg);
  if (!leading_ || leading_->latitude != lat || leading_->longitude != lon ||
      leading_->source != row.source || leading_->station_id != row.station_id) {
    // Assigned over, so that the kept texts reuse their storage.
    if (!leading_) leading_ = Leading{};
    leading_->source = row.source;
    leading_->station_id = row.station_id;
    leading_->latitude = lat;
    leading_->longitude = lon;
    leading_text_.clear();
    leading_text_ += row.source;
    leading_text_ += ',';
    leading_text_ += row.station_id;
    leading_text_ += ',';
    append_fixed_fast(leading_text_, row.latitude_deg, 5);
    leading_text_ += ',';
    append_fixed_fast(leading_text_, wrap_longitude(row.longitude_deg), 5);
    leading_text_ += ',';
  }
  Place place{bits_of(row.elevation_m),
              row.level_pa ? std::optional<std::uint64_t>(bits_of(*row.level_pa)) : std::nullopt};
  if (!place_ || *place_ != place) {
    place_ = place;
    place_text_.clear();
    append_fixed_fast(place_text_, row.elevation_m, 1);
    place_text_ += ',';
    if (row.level_pa) append_fixed_fast(place_text_, *row.level_pa, 1);
    place_text_ += ',';
  }
  const std::int64_t second = whole_second(row.valid_time);
  if (valid_second_ != second) {
    valid_second_ = second;
    valid_text_.clear();
    sl_nexrad::s3::append_utc(valid_text_, row.valid_time, "Z,");
  }
  // The measurement word is written with each line: rows of one report
  // change it from variable to variable while the times stay.
  if (!trailing_ || trailing_->nominal_time != row.nominal_time ||
      trailing_->published_time != row.published_time ||
      trailing_->received_time != row.received_time || trailing_->revision != row.revision) {
    trailing_ = Trailing{row.nominal_time, row.published_time, row.received_time, row.revision};
    trailing_text_.clear();
    append_time_field(trailing_text_, row.nominal_time);
    append_time_field(trailing_text_, row.published_time);
    append_time_field(trailing_text_, row.received_time);
    trailing_text_ += ',';
    trailing_text_ += row.revision;
    trailing_text_ += '\n';
  }
}

void detail::LineRenderer::append(std::string& out, const TableRow& row) {
  refresh(row);
  // The line is written in place into room for its longest form, which the
  // buffers the writer fills keep free, then cut to its length.
  const std::size_t start = out.size();
  const std::size_t room = leading_text_.size() + place_text_.size() + valid_text_.size() +
                           row.variable.size() + row.measurement.size() + trailing_text_.size() +
                           2 * kNumberRoom + 3;
  out.resize_and_overwrite(start + room, [&](char* data, std::size_t) {
    char* p = put_text(data + start, leading_text_);
    p = put_text(p, place_text_);
    p = put_text(p, valid_text_);
    p = put_text(p, row.variable);
    *p++ = ',';
    p = put_value(p, row.value);
    *p++ = ',';
    p = put_value(p, row.error);
    *p++ = ',';
    p = put_text(p, row.measurement);
    p = put_text(p, trailing_text_);
    return static_cast<std::size_t>(p - data);
  });
}

struct detail::PieceDigest::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string_view> queue;
  bool finish = false;   ///< hash what is queued, then end
  bool abandon = false;  ///< end now
  sl_nexrad::s3::Sha256 digest;
  std::thread worker;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return abandon || finish || !queue.empty(); });
      if (abandon || queue.empty()) return;
      std::string_view piece = queue.front();
      queue.pop_front();
      lock.unlock();
      digest.update(piece);
      lock.lock();
    }
  }

  void end(bool drop) {
    {
      std::lock_guard lock(mutex);
      (drop ? abandon : finish) = true;
    }
    wake.notify_one();
    worker.join();
  }
};

detail::PieceDigest::PieceDigest() = default;
detail::PieceDigest::~PieceDigest() {
  if (state_) state_->end(true);
}
detail::PieceDigest::PieceDigest(const PieceDigest&) : PieceDigest() {}
detail::PieceDigest& detail::PieceDigest::operator=(const PieceDigest& other) {
  if (this != &other) *this = PieceDigest();
  return *this;
}
detail::PieceDigest::PieceDigest(PieceDigest&& other) noexcept
    : state_(std::move(other.state_)), added_(other.added_), off_(other.off_) {
  other.added_ = 0;
}
detail::PieceDigest& detail::PieceDigest::operator=(PieceDigest&& other) noexcept {
  if (this == &other) return *this;
  if (state_) state_->end(true);
  state_ = std::move(other.state_);
  added_ = std::exchange(other.added_, 0);
  off_ = other.off_;
  return *this;
}

void detail::PieceDigest::add(std::size_t index, std::string_view piece) {
  if (off_) return;
  if (index != added_) {
    off_ = true;
    if (state_) state_->end(true);
    state_.reset();
    return;
  }
  if (!state_) {
    auto state = std::make_unique<State>();
    auto worker = sl_store::threads::try_start([s = state.get()] { s->run(); });
    if (!worker) {
      off_ = true;  // no thread to be had: the write hashes everything
      return;
    }
    state->worker = std::move(*worker);
    state_ = std::move(state);
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(piece);
  }
  state_->wake.notify_one();
  ++added_;
}

std::optional<std::pair<sl_nexrad::s3::Sha256, std::size_t>> detail::PieceDigest::take() {
  const bool had = !off_ && state_;
  off_ = true;
  if (!had) return std::nullopt;
  state_->end(false);
  auto out = std::make_pair(std::move(state_->digest), added_);
  state_.reset();
  return out;
}

namespace detail {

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
  if (synced_.valid()) synced_.wait();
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
  if (!renderer.holds_text) return;
  renderer.holds_text = false;
  write_text(renderer.text);
}

void TableStream::render_batches(Renderer& renderer) {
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

// Renders a part's rows into its text with the thread's own renderer.
class PartSink final : public RowSink {
 public:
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
  out.text.reserve(kPieceBytes);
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
  auto work = [&] {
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
  };
  std::vector<std::thread> workers;
  while (workers.size() < threads) {
    auto thread = sl_store::threads::try_start(work);
    if (!thread) break;  // fewer threads, or none: then the caller makes the parts
    workers.push_back(std::move(*thread));
  }
  LineRenderer own;  // the caller's, when no thread could be had
  std::uint64_t rows = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    PartText& slot = slots[part % slots.size()];
    if (workers.empty()) {
      make_part(make, part, own, slot);
    } else {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return slot.ready; });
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
  for (std::thread& worker : workers) worker.join();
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
    return;
  }
  if (bytes_ - synced_at_ >= kSyncBytes) sync_behind();
}

void TableStream::sync_behind() {
  if (synced_.valid()) {
    if (synced_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    collect_sync();
    if (!failure_.empty()) return;
  }
  synced_at_ = bytes_;
  // With no thread to be had the commit syncs everything.
  if (auto sync = sl_store::threads::try_async([file = &*file_] { return file->sync_written(); })) {
    synced_ = std::move(*sync);
  }
}

void TableStream::collect_sync() {
  if (!synced_.valid()) return;
  // A sync's failure is reported once for the file: it is kept here, as
  // the commit's own sync may not see it again.
  if (const int err = synced_.get(); err != 0 && failure_.empty()) {
    failure_ =
        "cannot write " + text::path_text(path_) + ": " + sl_store::error::os_error_text(err);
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
    collect_sync();
    if (file_) file_->discard();
    return fail(failure_);
  }
  return std::make_pair(digest_.hex_final(), bytes_);
}

Result<void> TableStream::sync() {
  collect_sync();
  if (!failure_.empty()) {
    file_->discard();
    return fail(failure_);
  }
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

}  // namespace detail

TableWriter TableWriter::rendering() {
  TableWriter writer;
  writer.render_on_push_ = true;
  return writer;
}

TableWriter TableWriter::streaming(const std::filesystem::path& path) {
  TableWriter writer;
  writer.stream_ = std::make_shared<detail::TableStream>(path);
  return writer;
}

void TableWriter::push(TableRow&& row, VariableCounts& counts) {
  ++counts[row.variable];
  if (stream_) {
    stream_->push(std::move(row));
    ++rendered_rows_;
  } else if (!render(row)) {
    rows.push_back(std::move(row));
  }
}

void TableWriter::push_parts(std::size_t parts, const PartMaker& make, VariableCounts& counts) {
  if (stream_) {
    rendered_rows_ += stream_->push_parts(parts, make, counts);
    return;
  }
  WriterSink sink(*this, counts);
  for (std::size_t part = 0; part < parts; ++part) make(part, sink);
}

void TableWriter::push(const TableRow& row, VariableCounts& counts) {
  ++counts[row.variable];
  if (stream_) {
    stream_->push(row);
    ++rendered_rows_;
  } else if (!render(row)) {
    rows.push_back(row);
  }
}

bool TableWriter::render(const TableRow& row) {
  if (!render_on_push_) return false;
  const std::size_t pieces = rendered_.pieces().size();
  std::string& space = rendered_.line_space();
  if (rendered_.pieces().size() != pieces) {
    // The piece before this line's is full: it can be hashed already.
    digest_.add(pieces - 1, rendered_.pieces()[pieces - 1]);
  }
  renderer_.append(space, row);
  ++rendered_rows_;
  return true;
}

std::string TableWriter::text() const {
  std::string out;
  out.reserve(rendered_.size() + rows.size() * 96 + 64);
  for (const std::string& piece : rendered_.pieces()) out += piece;
  detail::LineRenderer renderer;
  for (const TableRow& row : rows) renderer.append(out, row);
  return out;
}

Result<WrittenTable> TableWriter::write(const std::filesystem::path& path) const {
  if (stream_) {
    return fail("cannot write " + text::path_text(path) + ": " +
                sl_store::error::os_error_text(EINVAL));
  }
  // Kept rows are rendered into a text of their own beside the rendered one;
  // the pieces of both are written and hashed where they lie.
  std::vector<std::string_view> pieces;
  for (const std::string& piece : rendered_.pieces()) pieces.emplace_back(piece);
  std::vector<std::string> kept;
  if (!rows.empty()) {
    kept.emplace_back().reserve(std::min(rows.size() * 96 + 64, kPieceBytes));
    detail::LineRenderer renderer;
    for (const TableRow& row : rows) {
      if (kept.back().size() >= kPieceBytes) kept.emplace_back().reserve(kPieceBytes);
      renderer.append(kept.back(), row);
    }
    for (const std::string& piece : kept) pieces.emplace_back(piece);
  }
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return fail("cannot create " + text::path_text(parent) + ": " +
                  sl_store::error::os_error_text(ec.value()));
    }
  }
  // The digest is taken over the pieces while they are being written; the
  // full pieces already hashed while rows were pushed are not hashed again.
  std::future<std::string> digest;
  if (auto ahead = digest_.take()) {
    digest = sha256_beside(std::move(ahead->first), std::span(pieces).subspan(ahead->second));
  } else {
    digest = sha256_beside(pieces);
  }
  if (auto written = write_pieces(path, pieces); !written) {
    return fail("cannot write " + text::path_text(path) + ": " +
                sl_store::error::os_error_text(written.error()));
  }
  std::uint64_t bytes = 0;
  for (std::string_view piece : pieces) bytes += piece.size();
  return WrittenTable{digest.get(), row_count(), bytes};
}

Result<WrittenTable> TableWriter::finish(
    const std::function<void(const WrittenTable&)>& meanwhile) {
  auto written = finish_unplaced(meanwhile);
  if (!written) return written;
  if (auto placed = place(); !placed) return std::unexpected(placed.error());
  return written;
}

Result<void> TableWriter::place() {
  if (!stream_) return fail("cannot write : " + sl_store::error::os_error_text(EINVAL));
  return stream_->place();
}

Result<WrittenTable> TableWriter::finish_unplaced(
    const std::function<void(const WrittenTable&)>& meanwhile) {
  if (!stream_) return fail("cannot write : " + sl_store::error::os_error_text(EINVAL));
  for (const TableRow& row : rows) stream_->push(row);
  auto done = stream_->seal();
  if (!done) return std::unexpected(done.error());
  WrittenTable written{std::move(done->first), row_count(), done->second};
  if (meanwhile) {
    // The caller's work runs on a thread of its own while this one waits
    // for the disk at once; both are done before this returns.
    std::future<void> beside = sl_store::threads::beside([&] { meanwhile(written); });
    auto synced = stream_->sync();
    beside.get();
    if (!synced) return std::unexpected(synced.error());
    return written;
  }
  if (auto synced = stream_->sync(); !synced) return std::unexpected(synced.error());
  return written;
}

RowProvenance RowProvenance::nominal(Instant t) const {
  RowProvenance out = *this;
  out.nominal_time = t;
  return out;
}

RowProvenance RowProvenance::measuring(std::string_view word) const {
  RowProvenance out = *this;
  out.measurement = word;
  return out;
}

void RowProvenance::apply_to(TableRow& row) const {
  row.revision = revision;
  row.measurement = measurement;
  row.nominal_time = nominal_time;
  row.published_time = published_time;
  row.received_time = received_time;
}

}  // namespace sl_obs::table
