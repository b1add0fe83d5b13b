/*
 * Reads a notification's JSON and derives the names used for it. read_json refuses unusable text
 * before any field is looked at, and fields_of then picks out optional texts, where a missing key,
 * a wrong type and a missing parent all end as no value. topic_parts, payload_name and sanitise
 * work on plain text and do not need the JSON.
 */
#include "sl_obs/wis2/notification.hpp"

#include <vector>

#include "sl_nexrad/agent.hpp"
#include "sl_nexrad/text.hpp"

namespace sl_obs::wis2 {

using nlohmann::json;

namespace {

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether brackets outside strings nest `kMaxNesting` deep or more.
bool nests_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The pointer leads into the given value and is good only while that value lives unchanged.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const json* value, const char* key) {
  // Accepting null lets fields_of chain lookups without testing each parent.
  if (value == nullptr) return std::nullopt;
  const json* found = member(*value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool safe_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

const json* chosen_link(const json& notification) {
  const json* links = member(notification, "links");
  if (links == nullptr || !links->is_array() || links->empty()) return nullptr;
  for (const json& link : *links) {
    if (text_at(&link, "rel") == std::optional<std::string>("canonical")) return &link;
  }
  // Without a canonical link the first one is used, whatever its relation.
  return &links->front();
}

}  // namespace

std::optional<json> read_json(std::string_view payload) {
  // nlohmann skips a leading byte-order mark, which is not JSON.
  std::size_t start = 0;
  while (start < payload.size() && json_blank(payload[start])) ++start;
  if (payload.substr(start).starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Runs on the raw text, so deep nesting is refused before a value is built from it.
  if (nests_too_deep(payload)) return std::nullopt;
  // The last argument turns exceptions off; bad JSON comes back as a discarded value.
  json value = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

NotificationFields fields_of(const json& notification) {
  NotificationFields f;
  f.id = text_at(&notification, "id");
  const json* properties = member(notification, "properties");
  f.data_id = text_at(properties, "data_id");
  f.pubtime = text_at(properties, "pubtime");
  // The presence of the key decides, not its value: a datetime of null gives no datetime even if
  // start_datetime is there.
  const bool has_datetime = properties != nullptr && member(*properties, "datetime") != nullptr;
  f.datetime =
      has_datetime ? text_at(properties, "datetime") : text_at(properties, "start_datetime");
  const json* integrity = properties ? member(*properties, "integrity") : nullptr;
  f.integrity_method = text_at(integrity, "method");
  f.integrity_value = text_at(integrity, "value");
  const json* link = chosen_link(notification);
  f.href = text_at(link, "href");
  f.type = text_at(link, "type");
  return f;
}

std::string sanitise(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  // Every turn adds exactly one character, so the result never passes the limit. "a/é" becomes
  // "a__". Different texts can end up with the same name.
  while (i < text.size() && out.size() < kMaxNameLength) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += safe_name_char(static_cast<char>(c)) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a sequence.
    out += '_';
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out.empty() ? "unnamed" : out;
}

TopicParts topic_parts(std::string_view topic) {
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = topic.find('/', start);
    levels.push_back(topic.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  TopicParts parts{"unknown", ""};
  // The centre is the fourth level and the suffix starts at the ninth: a/b/c/d/e/f/g/h/i/j gives
  // "d" and "i/j". Empty levels count too. A centre that is empty, too long, a dot name or has
  // other characters, "_" included, stays "unknown"; the suffix is copied unchecked.
  if (levels.size() > 3) {
    const std::string_view centre = levels[3];
    bool safe =
        !centre.empty() && centre.size() <= kMaxNameLength && centre != "." && centre != "..";
    for (char c : centre) safe = safe && safe_name_char(c);
    if (safe) parts.centre = std::string(centre);
  }
  for (std::size_t i = 8; i < levels.size(); ++i) {
    if (i > 8) parts.suffix += '/';
    parts.suffix += levels[i];
  }
  return parts;
}

std::string payload_name(std::string_view href, std::string_view data_id) {
  // last points into this string, so it must live until the result has been copied.
  const std::string link = sl_nexrad::s3::without_userinfo(href);
  std::string_view last;
  std::size_t start = 0;
  const std::string_view path(link);
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view c = path.substr(start, slash - start);
    // Empty and "." components are passed over, so "x/y/" gives "y". The result is not run through
    // sanitise here.
    if (!c.empty() && c != ".") last = c;
    start = slash + 1;
  }
  if (last.empty() || last == "..") return std::string(data_id);
  return std::string(last);
}

}  // namespace sl_obs::wis2
