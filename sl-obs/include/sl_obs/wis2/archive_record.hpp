#pragma once
// The writer of a subscribe archive's "record.json" (schema
// kSubscribeSchema), beside its reader (archive_index.hpp): the run's counters, the notification
// entries and the delay statistics. Entries are rendered and spilled to an unnamed file as they
// arrive, so a run holds no entry in memory; at the end the record is built in a temporary beside
// "record.json" and renamed over it.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_nexrad/error.hpp"
#include "sl_obs/wis2/archive_index.hpp"

namespace sl_obs::wis2 {

using sl_nexrad::s3::Result;

/// The counters of one run, in the order of the record.
struct Coverage {
  std::uint64_t messages = 0;
  std::uint64_t messages_not_json = 0;
  std::uint64_t messages_without_canonical_link = 0;
  std::uint64_t payloads_downloaded = 0;
  std::uint64_t payloads_bytes = 0;
  std::uint64_t download_failures = 0;
  std::uint64_t downloads_skipped = 0;
  std::uint64_t integrity_verified = 0;
  std::uint64_t integrity_failed = 0;
  std::uint64_t integrity_unchecked = 0;
  std::map<std::string, std::uint64_t> messages_by_centre;
  std::map<std::string, std::uint64_t> messages_by_topic_suffix;
  std::map<std::string, std::uint64_t> payload_types;
};

/// What the archive keeps of one JSON notification, in the record's order.
struct Notification {
  std::string topic;
  std::string centre;
  std::string topic_suffix;
  std::string message_id;
  std::string data_id;
  std::optional<std::string> datetime;
  std::optional<std::string> pubtime;
  std::string received;
  std::optional<std::string> canonical_href;  ///< without userinfo
  std::optional<std::string> canonical_type;
  std::optional<std::string> integrity_method;
  std::optional<std::string> integrity_value;
  std::optional<std::int64_t> publication_delay_s;
  std::optional<std::int64_t> transport_delay_s;
  std::string message_path;
  std::optional<std::string> payload_path;
  std::optional<std::uint64_t> payload_bytes;
  std::optional<std::string> payload_sha256;
  std::optional<bool> integrity_verified;
  std::optional<std::string> download_error;
};

/// The summary of one list of delays.
struct DelayStats {
  std::uint64_t count = 0;
  std::optional<std::int64_t> min_s;
  std::optional<std::int64_t> median_s;  ///< the value at n / 2 of the sorted list
  std::optional<std::int64_t> max_s;
};

/// Sorts `values` and summarises them.
DelayStats stats(std::vector<std::int64_t>& values);

/// The record's members before its notifications, in the record's order.
struct RecordHead {
  std::string broker;
  std::vector<std::string> topics;
  std::string started_at;  ///< seam_time text
  double listened_s = 0;
  double connect_wall_s = 0;
  double subscribe_wall_s = 0;
  std::optional<std::string> disconnected;
  std::string out_dir;  ///< absolute_uri of the archive
  Coverage coverage;
  std::vector<std::int64_t> publication_delays;  ///< sorted by the writer
  std::vector<std::int64_t> transport_delays;    ///< sorted by the writer
};

/// The name an earlier record of the archive is moved to when a run starts:
/// "record-{stamp}.json" with the stamp of the moment it was moved aside.
std::string earlier_record_name(std::string_view stamp);

/// Moves DIR/"record.json", when there is one, aside to
/// DIR/earlier_record_name(stamp), so the archive holds no record that
/// does not describe its files while a run adds to it. The system's error
/// text when the rename fails.
Result<void> move_record_aside(const std::filesystem::path& dir, std::string_view stamp);

/// Spills rendered entries while a run listens, then writes the record.
class RecordWriter {
 public:
  /// An unnamed spill file in `dir` (the system's temporary directory when
  /// the file system offers none there); the error's text is the system's.
  static Result<RecordWriter> open(const std::filesystem::path& dir);
  RecordWriter(RecordWriter&& other) noexcept;
  RecordWriter& operator=(RecordWriter&& other) noexcept;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  ~RecordWriter();

  /// Renders the entry as the record lists it and spills it; the entry's
  /// texts are moved into the rendering, not copied.
  /// "cannot write the record: {}" when the spill fails.
  Result<void> add(Notification&& entry);
  /// The entries added so far.
  std::uint64_t entries() const { return entries_; }

  /// Writes DIR/"record.json" atomically (temporary beside it, synced,
  /// renamed): the head, then the spilled entries in order; returns its text
  /// (pretty JSON and a line feed). "cannot write the record: {}" with the
  /// system's text when writing fails; the old file then stays as it was.
  Result<std::string> finish(RecordHead& head);

 private:
  RecordWriter(std::filesystem::path dir, std::FILE* spill);
  std::filesystem::path dir_;
  std::FILE* spill_ = nullptr;
  std::uint64_t entries_ = 0;
};

}  // namespace sl_obs::wis2
