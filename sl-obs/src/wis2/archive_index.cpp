#include "sl_obs/wis2/archive_index.hpp"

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
  std::optional<std::string> payload_path;
  std::optional<std::string> pubtime;
  std::optional<std::string> received;
  std::optional<std::string> payload_sha256;
};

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
    ReadStatus s = k == "payload_path" ? record::read_text_if_string(reader, texts.payload_path)
                   : k == "pubtime"    ? record::read_text_if_string(reader, texts.pubtime)
                   : k == "received"   ? record::read_text_if_string(reader, texts.received)
                   : k == "payload_sha256"
                       ? record::read_text_if_string(reader, texts.payload_sha256)
                       : reader.skip();
    if (!s) return std::unexpected(s.error());
  }
  return std::optional<NotificationTexts>(std::move(texts));
}

IndexEntry entry_of(const NotificationTexts& texts) {
  IndexEntry entry;
  if (texts.pubtime) entry.published = first_instant(*texts.pubtime);
  if (texts.received) {
    if (auto t = sl_nexrad::s3::parse_time(*texts.received)) entry.received = *t;
  }
  entry.payload_sha256 = texts.payload_sha256;
  return entry;
}

// The entries of one "notifications" list; a later "notifications" member
// replaces what an earlier one gave.
ReadStatus read_notifications(Reader& reader, ArchiveIndex& index) {
  index.clear();
  if (reader.peek() != Kind::array) return reader.skip();
  if (ReadStatus s = reader.begin_array(); !s) return s;
  bool first = true;
  while (true) {
    ReadResult<bool> more = reader.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    ReadResult<std::optional<NotificationTexts>> texts = read_notification(reader);
    if (!texts) return std::unexpected(texts.error());
    if (!*texts || !(*texts)->payload_path) continue;
    index.insert_or_assign(payload_key(*(*texts)->payload_path), entry_of(**texts));
  }
}

struct Parsed {
  std::optional<std::string> schema;
  ArchiveIndex index;
};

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
                     : **key == "notifications" ? read_notifications(reader, parsed.index)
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

std::string payload_key(std::string_view payload_path) {
  std::optional<std::string_view> last = sl_store::path_name::last_component(payload_path);
  return std::string(last ? *last : payload_path);
}

std::expected<ArchiveIndex, IndexFault> parse_archive_index(std::string_view text) {
  ReadResult<Parsed> parsed = read_record(text);
  if (!parsed) return std::unexpected(IndexFault{IndexFault::NotJson, parsed.error()});
  if (parsed->schema != kSubscribeSchema) {
    return std::unexpected(IndexFault{IndexFault::WrongSchema, {}});
  }
  return std::move(parsed->index);
}

}  // namespace sl_obs::wis2
