#pragma once
// What the table command keeps of a subscribe archive's "record.json": per
// payload file name, the notification's publication and receipt times and
// the digest it stated. The record is read in one pass by the strict JSON
// cursor; no JSON value of the whole record is built.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sl_nexrad/time.hpp"

namespace sl_obs::wis2 {

using sl_nexrad::s3::Instant;

/// The schema id a subscribe archive's record declares.
inline constexpr std::string_view kSubscribeSchema = "nimbo-obs.wis2-subscribe.v1";

/// What one notification says of its payload; each member may be absent.
struct IndexEntry {
  std::optional<Instant> published;
  std::optional<Instant> received;
  std::optional<std::string> payload_sha256;  ///< as written, never checked here
  /// The outcome of the stated digest's check at download, when the record
  /// holds a boolean.
  std::optional<bool> integrity_verified;
  bool operator==(const IndexEntry&) const = default;
};

/// Payload file name to its entry, names in byte order.
using ArchiveIndex = std::map<std::string, IndexEntry>;

/// Why a record gave no index.
struct IndexFault {
  enum Kind { NotJson, WrongSchema };
  Kind kind = NotJson;
  std::string message;  ///< the JSON reader's message when NotJson
  bool operator==(const IndexFault&) const = default;
};

/// The file name an archive record's "payload_path" stands for: its last
/// path component; the whole text when it has none (empty, a root, or
/// ending in a ".." component).
std::string payload_key(std::string_view payload_path);

/// A record's entries and the archive files its notifications name, each as
/// its last three path components ("messages/<centre>/<name>",
/// "payloads/<centre>/<name>"), so an archive that moved still matches.
struct ArchiveRecord {
  ArchiveIndex index;
  std::set<std::string> listed;
};

/// The last three "/"-separated components of `path` joined with "/" (empty
/// and "." components skipped); fewer when it has fewer.
std::string listed_key(std::string_view path);

/// The record of a record's text: its index as parse_archive_index gives it,
/// and listed_key of every text "message_path" and "payload_path" of its
/// notifications. Faults as for parse_archive_index.
std::expected<ArchiveRecord, IndexFault> parse_archive_record(std::string_view text);

/// The index of a record's text. The whole text must be one JSON value
/// (NotJson with the reader's message otherwise); its member "schema" must be
/// kSubscribeSchema (WrongSchema otherwise). Each element of "notifications"
/// (none when absent or not a list) with a text "payload_path" gives one
/// entry under payload_key of it, a later one replacing an earlier one:
/// "pubtime" through first_instant, "received" through parse_time,
/// "payload_sha256" when it is a text and "integrity_verified" when it is a
/// boolean. Members of any other kind count as absent; nothing else of the
/// record is read.
std::expected<ArchiveIndex, IndexFault> parse_archive_index(std::string_view text);

}  // namespace sl_obs::wis2
