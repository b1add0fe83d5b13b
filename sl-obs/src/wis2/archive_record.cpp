/*
 * Builds the JSON record of a listening run while keeping its entries out of memory: RecordWriter
 * turns each notification into text as it arrives and appends it to an unnamed spill file. At the
 * end finish builds the head from a RecordHead, splices the spilled text into its closing list and
 * writes record.json. The order of calls is open, then add per entry, then finish. The splice
 * relies on a layout shared by head_json, entry_text and finish, so those three must change
 * together. move_record_aside renames an earlier record.json and is not called by the writer.
 */
#include "sl_obs/wis2/archive_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "sl_obs/record.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"

namespace sl_obs::wis2 {

namespace fs = std::filesystem;
using record::Json;
using sl_nexrad::s3::fail;
using sl_store::error::os_error_text;

namespace {

Json stats_json(const DelayStats& s) {
  Json j;
  j["count"] = s.count;
  j["min_s"] = sl_obs::record::or_null(s.min_s);
  j["median_s"] = sl_obs::record::or_null(s.median_s);
  j["max_s"] = sl_obs::record::or_null(s.max_s);
  return j;
}

// Moves the strings out of the entry, so the Notification must not be read afterwards. Optional
// fields without a value are written as null instead of being left out, which gives all entries
// the same keys.
Json notification_json(Notification&& n) {
  Json j;
  j["topic"] = std::move(n.topic);
  j["centre"] = std::move(n.centre);
  j["topic_suffix"] = std::move(n.topic_suffix);
  j["message_id"] = std::move(n.message_id);
  j["data_id"] = std::move(n.data_id);
  j["datetime"] = record::or_null(std::move(n.datetime));
  j["pubtime"] = record::or_null(std::move(n.pubtime));
  j["received"] = std::move(n.received);
  j["canonical_href"] = record::or_null(std::move(n.canonical_href));
  j["canonical_type"] = record::or_null(std::move(n.canonical_type));
  j["integrity_method"] = record::or_null(std::move(n.integrity_method));
  j["integrity_value"] = record::or_null(std::move(n.integrity_value));
  j["publication_delay_s"] = record::or_null(std::move(n.publication_delay_s));
  j["transport_delay_s"] = record::or_null(std::move(n.transport_delay_s));
  j["message_path"] = std::move(n.message_path);
  j["payload_path"] = record::or_null(std::move(n.payload_path));
  j["payload_bytes"] = record::or_null(std::move(n.payload_bytes));
  j["payload_sha256"] = record::or_null(std::move(n.payload_sha256));
  j["integrity_verified"] = record::or_null(std::move(n.integrity_verified));
  j["download_error"] = record::or_null(std::move(n.download_error));
  return j;
}

Json coverage_json(const Coverage& c) {
  Json j;
  j["messages"] = c.messages;
  j["messages_not_json"] = c.messages_not_json;
  j["messages_without_canonical_link"] = c.messages_without_canonical_link;
  j["payloads_downloaded"] = c.payloads_downloaded;
  j["payloads_bytes"] = c.payloads_bytes;
  j["download_failures"] = c.download_failures;
  j["downloads_skipped"] = c.downloads_skipped;
  j["integrity_verified"] = c.integrity_verified;
  j["integrity_failed"] = c.integrity_failed;
  j["integrity_unchecked"] = c.integrity_unchecked;
  j["messages_by_centre"] = record::object_of(c.messages_by_centre);
  j["messages_by_topic_suffix"] = record::object_of(c.messages_by_topic_suffix);
  j["payload_types"] = record::object_of(c.payload_types);
  return j;
}

// The record without its entries: "notifications" is its last member, [].
Json head_json(RecordHead& h) {
  // stats sorts the delay vectors inside the head, which is why the head is not const here.
  const DelayStats publication = stats(h.publication_delays);
  const DelayStats transport = stats(h.transport_delays);
  Json r;
  r["schema"] = kSubscribeSchema;
  r["status"] = h.coverage.messages > 0 ? "READY" : "EMPTY";
  r["broker"] = h.broker;
  r["topics"] = h.topics;
  r["started_at"] = h.started_at;
  r["listened_s"] = record::number_or_null(h.listened_s);
  r["connect_wall_s"] = record::number_or_null(h.connect_wall_s);
  r["subscribe_wall_s"] = record::number_or_null(h.subscribe_wall_s);
  r["disconnected"] = sl_obs::record::or_null(h.disconnected);
  r["out_dir"] = h.out_dir;
  r["coverage"] = coverage_json(h.coverage);
  r["publication_delay_s"] = stats_json(publication);
  r["transport_delay_s"] = stats_json(transport);
  // This is the sum of two medians, not the median of per-message sums. Medians of 4 and 3 give 7;
  // if either list of delays is empty, the result is null.
  r["latency_behind_real_time_s"] = publication.median_s && transport.median_s
                                        ? Json(*publication.median_s + *transport.median_s)
                                        : Json(nullptr);
  r["latency_basis"] =
      "median (pubtime - report datetime) + median (receipt - pubtime) over the listened window";
  // The floor under the minutes prevents a division by zero when nothing was listened to. 30
  // messages in 90 s give 30 / 1.5 = 20.
  r["messages_per_minute"] =
      static_cast<double>(h.coverage.messages) / std::max(h.listened_s / 60.0, 0.000000001);
  r["decoded_into_table"] = false;
  r["note"] =
      "payloads are archived and counted as bytes here; `sl_wis2 table --archive DIR` decodes "
      "them into the neutral table";
  // finish cuts a fixed tail off the text, so a member added after this one would break the
  // splice.
  r["notifications"] = Json::array();
  return r;
}

// The pretty text of one entry as it stands inside the record's list: every
// line indented by the list's depth (JSON texts hold no raw line feed).
std::string entry_text(Notification&& entry) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw on it.
  const std::string alone =
      notification_json(std::move(entry)).dump(2, ' ', false, Json::error_handler_t::replace);
  std::string text;
  text.reserve(alone.size() + alone.size() / 8 + 8);
  std::size_t start = 0;
  // The last line has no line feed: lf then becomes the size, the line is copied without a break,
  // and start moves one past the size, which ends the loop.
  while (start <= alone.size()) {
    std::size_t lf = alone.find('\n', start);
    if (lf == std::string::npos) lf = alone.size();
    text += "    ";
    text.append(alone, start, lf - start);
    if (lf < alone.size()) text += '\n';
    start = lf + 1;
  }
  return text;
}

Result<void> record_failure(int os_errno) {
  return fail("cannot write the record: " + os_error_text(os_errno));
}

std::FILE* unnamed_file_in(const fs::path& dir) {
  // O_TMPFILE makes a file without a name in this directory, so nothing is left behind once it is
  // closed, even after a crash. Where the file system does not support it, tmpfile serves instead.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // fdopen takes over the descriptor only when it succeeds; after a failure it still has to be
    // closed here.
    if (std::FILE* f = ::fdopen(fd, "w+")) return f;
    ::close(fd);
  }
  return std::tmpfile();
}

}  // namespace

DelayStats stats(std::vector<std::int64_t>& values) {
  std::sort(values.begin(), values.end());
  DelayStats s;
  s.count = values.size();
  // Without values the count is 0 and the other three fields stay unset.
  if (values.empty()) return s;
  s.min_s = values.front();
  // With an even count this is the upper of the two middle values, not their mean: 1, 2, 3, 10 has
  // index 2, so the median is 3.
  s.median_s = values[values.size() / 2];
  s.max_s = values.back();
  return s;
}

std::string earlier_record_name(std::string_view stamp) {
  return "record-" + std::string(stamp) + ".json";
}

Result<void> move_record_aside(const fs::path& dir, std::string_view stamp) {
  const fs::path current = dir / "record.json";
  std::error_code ec;
  // symlink_status looks at the link itself, so a record.json that is a dangling link still counts
  // as present and is moved. Having no record to move is a success.
  if (!fs::exists(fs::symlink_status(current, ec))) return {};
  // rename replaces a target of the same name, so the stamps must differ if all earlier records
  // are to be kept.
  fs::rename(current, dir / earlier_record_name(stamp), ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

RecordWriter::RecordWriter(fs::path dir, std::FILE* spill) : dir_(std::move(dir)), spill_(spill) {}

// The source gives up its file, so its destructor closes nothing. A moved-from writer must not be
// given to add or finish, since both use spill_ without a null check.
RecordWriter::RecordWriter(RecordWriter&& other) noexcept
    : dir_(std::move(other.dir_)),
      spill_(std::exchange(other.spill_, nullptr)),
      entries_(other.entries_) {}

RecordWriter& RecordWriter::operator=(RecordWriter&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed before its pointer is overwritten, or it would leak.
    if (spill_ != nullptr) std::fclose(spill_);
    dir_ = std::move(other.dir_);
    spill_ = std::exchange(other.spill_, nullptr);
    entries_ = other.entries_;
  }
  return *this;
}

RecordWriter::~RecordWriter() {
  if (spill_ != nullptr) std::fclose(spill_);
}

Result<RecordWriter> RecordWriter::open(const fs::path& dir) {
  std::FILE* spill = unnamed_file_in(dir);
  if (spill == nullptr) return fail(os_error_text(errno));
  return RecordWriter(dir, spill);
}

Result<void> RecordWriter::add(Notification&& entry) {
  std::string text = entry_text(std::move(entry));
  // The separator goes in front of every entry but the first, so the list never ends in a comma,
  // whichever entry turns out to be the last.
  if (entries_ > 0) text.insert(0, ",\n");
  // fwrite need not set errno on a short write, so EIO stands in when errno is zero.
  if (std::fwrite(text.data(), 1, text.size(), spill_) != text.size()) {
    return record_failure(errno ? errno : EIO);
  }
  ++entries_;
  return {};
}

Result<std::string> RecordWriter::finish(RecordHead& head) {
  std::string text = record::record_text(head_json(head));
  if (entries_ > 0) {
    // The head ends with `"notifications": []` and "}\n": the entries go
    // between the brackets.
    constexpr std::string_view kEmpty = "[]\n}\n";
    // Cuts five characters without looking at them, so record_text must end an empty last list in
    // exactly this way.
    text.resize(text.size() - kEmpty.size());
    text += "[\n";
    if (std::fflush(spill_) != 0) return std::unexpected(record_failure(errno).error());
    // Only writes have moved the position, so after the flush ftell gives the full length. The
    // seek that follows is also what C requires between writing and reading the same stream.
    const long size = std::ftell(spill_);
    if (size < 0 || std::fseek(spill_, 0, SEEK_SET) != 0) {
      return std::unexpected(record_failure(errno).error());
    }
    const std::size_t at = text.size();
    // The spill is read straight into the record's text, so no second buffer holds the entries.
    text.resize(at + static_cast<std::size_t>(size));
    if (std::fread(text.data() + at, 1, static_cast<std::size_t>(size), spill_) !=
        static_cast<std::size_t>(size)) {
      return std::unexpected(record_failure(errno ? errno : EIO).error());
    }
    text += "\n  ]\n}\n";
  }
  auto file = sl_store::files::AtomicFile::create(dir_ / "record.json");
  if (!file) return std::unexpected(record_failure(file.error().os_errno).error());
  if (auto w = file->write(text); !w)
    return std::unexpected(record_failure(w.error().os_errno).error());
  if (auto c = file->commit(); !c)
    return std::unexpected(record_failure(c.error().os_errno).error());
  // The caller gets the text that was written and need not read the file back.
  return text;
}

}  // namespace sl_obs::wis2
