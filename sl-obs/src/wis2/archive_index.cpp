/*
 * Parses a JSON record and builds two lookups from its "notifications" list: an index from a
 * payload's key to its times, digest and integrity flag, and a set of shortened paths that the
 * list names. read_record walks the text once, read_notifications fills both lookups element by
 * element, and entry_of turns the collected texts into an index entry. The schema is checked only
 * after the whole text has been read, so broken JSON is reported as such whatever schema it names.
 * parse_archive_index is the same parse with the set of paths dropped.
 */
#include "sl_obs/wis2/archive_index.hpp"

#include <vector>

#include "sl_obs/record_reader.hpp"
#include "sl_obs/wis2/first_instant.hpp"
#include "sl_store/path_name.hpp"

namespace sl_obs::wis2 {

namespace {

using record::Kind;
using record::Reader;
using record::ReadResult;
using record::ReadStatus;

// The four members of a notification the index reads.
struct NotificationTexts {
  std::optional<std::string> message_path;
  std::optional<std::string> payload_path;
  std::optional<std::string> pubtime;
  std::optional<std::string> received;
  std::optional<std::string> payload_sha256;
  std::optional<bool> integrity_verified;
};

// A value of another kind clears what an earlier member of the same name gave, so true followed by
// null ends up unset. Either way the value is consumed.
ReadStatus read_bool_if_boolean(Reader& reader, std::optional<bool>& into) {
  if (reader.peek() != Kind::boolean) {
    into.reset();
    return reader.skip();
  }
  ReadResult<bool> value = reader.boolean();
  if (!value) return std::unexpected(value.error());
  into = *value;
  return {};
}

// Has three outcomes: an error for broken JSON, an empty optional for an element that is no
// object, and the texts for an object, even if none of its known members was present.
ReadResult<std::optional<NotificationTexts>> read_notification(Reader& reader) {
  if (reader.peek() != Kind::object) {
    if (ReadStatus s = reader.skip(); !s) return std::unexpected(s.error());
    return std::optional<NotificationTexts>();
  }
  if (ReadStatus s = reader.begin_object(); !s) return std::unexpected(s.error());
  NotificationTexts texts;
  bool first = true;
  while (true) {
    ReadResult<std::optional<std::string>> key = reader.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::string& k = **key;
    // One value is consumed per key, known or not, which leaves the reader at the next key or at
    // the end of the object.
    ReadStatus s =
        k == "payload_path"         ? record::read_text_if_string(reader, texts.payload_path)
        : k == "message_path"       ? record::read_text_if_string(reader, texts.message_path)
        : k == "pubtime"            ? record::read_text_if_string(reader, texts.pubtime)
        : k == "received"           ? record::read_text_if_string(reader, texts.received)
        : k == "payload_sha256"     ? record::read_text_if_string(reader, texts.payload_sha256)
        : k == "integrity_verified" ? read_bool_if_boolean(reader, texts.integrity_verified)
                                    : reader.skip();
    if (!s) return std::unexpected(s.error());
  }
  return std::optional<NotificationTexts>(std::move(texts));
}

// Nothing here can fail the record: a received text that does not parse as a time leaves the
// entry's field at its initial value.
IndexEntry entry_of(const NotificationTexts& texts) {
  IndexEntry entry;
  if (texts.pubtime) entry.published = first_instant(*texts.pubtime);
  if (texts.received) {
    if (auto t = sl_nexrad::s3::parse_time(*texts.received)) entry.received = *t;
  }
  entry.payload_sha256 = texts.payload_sha256;
  entry.integrity_verified = texts.integrity_verified;
  return entry;
}

// The entries of one "notifications" list; a later "notifications" member
// replaces what an earlier one gave.
ReadStatus read_notifications(Reader& reader, ArchiveRecord& into) {
  ArchiveIndex& index = into.index;
  // Both lookups are emptied before the kind is checked, so a later "notifications" that is no
  // array still wipes what an earlier one gave.
  index.clear();
  into.listed.clear();
  if (reader.peek() != Kind::array) return reader.skip();
  if (ReadStatus s = reader.begin_array(); !s) return s;
  bool first = true;
  while (true) {
    ReadResult<bool> more = reader.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    ReadResult<std::optional<NotificationTexts>> texts = read_notification(reader);
    if (!texts) return std::unexpected(texts.error());
    // An element that is no object was already skipped by read_notification and does not spoil the
    // rest of the list.
    if (!*texts) continue;
    // The message path is listed before the payload path is checked, so a notification without a
    // payload still counts as listed although it gets no index entry.
    if ((*texts)->message_path) into.listed.insert(listed_key(*(*texts)->message_path));
    if (!(*texts)->payload_path) continue;
    into.listed.insert(listed_key(*(*texts)->payload_path));
    // Payload paths that reduce to the same key share one entry, and the later notification
    // replaces the earlier one. The set of listed paths keeps more of each path and can still tell
    // such files apart.
    index.insert_or_assign(payload_key(*(*texts)->payload_path), entry_of(**texts));
  }
}

struct Parsed {
  std::optional<std::string> schema;
  ArchiveRecord record;
};

// The schema is only collected, not judged, because it may come after "notifications" in the
// object.
ReadResult<Parsed> read_record(std::string_view text) {
  Reader reader(text);
  Parsed parsed;
  if (reader.peek() == Kind::object) {
    if (ReadStatus s = reader.begin_object(); !s) return std::unexpected(s.error());
    bool first = true;
    while (true) {
      ReadResult<std::optional<std::string>> key = reader.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      ReadStatus s = **key == "schema"          ? record::read_text_if_string(reader, parsed.schema)
                     : **key == "notifications" ? read_notifications(reader, parsed.record)
                                                : reader.skip();
      if (!s) return std::unexpected(s.error());
    }
  } else if (ReadStatus s = reader.skip(); !s) {
    return std::unexpected(s.error());
  }
  if (ReadStatus s = reader.finish(); !s) return std::unexpected(s.error());
  return parsed;
}

}  // namespace

// Falls back to the whole text when the path has no last component, so a key is made in every
// case.
std::string payload_key(std::string_view payload_path) {
  std::optional<std::string_view> last = sl_store::path_name::last_component(payload_path);
  return std::string(last ? *last : payload_path);
}

// Keeps the last three parts of a path, so that the same file matches whatever directory stands
// above it: "./run/payloads/abc//x.bin" gives "payloads/abc/x.bin". Empty parts and "." do not
// count, ".." is kept like a name, and a path with fewer parts keeps them all.
std::string listed_key(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // pos may equal the size after a closing slash; that turn finds an empty part, drops it and
  // moves pos past the end, which stops the loop.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = slash + 1;
  }
  std::string key;
  for (std::size_t i = parts.size() > 3 ? parts.size() - 3 : 0; i < parts.size(); ++i) {
    if (!key.empty()) key += '/';
    key += parts[i];
  }
  return key;
}

std::expected<ArchiveRecord, IndexFault> parse_archive_record(std::string_view text) {
  ReadResult<Parsed> parsed = read_record(text);
  if (!parsed) return std::unexpected(IndexFault{IndexFault::NotJson, parsed.error()});
  // A record with no schema text is unequal as well and gets the same fault.
  if (parsed->schema != kSubscribeSchema) {
    return std::unexpected(IndexFault{IndexFault::WrongSchema, {}});
  }
  // The move has to be written out: a member of a local is not moved on return by itself, and the
  // whole record would be copied.
  return std::move(parsed->record);
}

std::expected<ArchiveIndex, IndexFault> parse_archive_index(std::string_view text) {
  auto record = parse_archive_record(text);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(record->index);
}

}  // namespace sl_obs::wis2
