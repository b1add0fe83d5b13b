#pragma once
// WIS2 notifications as a global broker relays them: the strict JSON read,
// the fields the subscriber keeps, the topic's centre and suffix, and the
// file names the archive derives from them.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "sl_nexrad/time.hpp"
#include "sl_obs/wis2/first_instant.hpp"

namespace sl_obs::wis2 {

/// Arrays and objects nested this deep or deeper are not read.
inline constexpr std::size_t kMaxNesting = 128;
/// The longest file-name part `sanitise` keeps, and the longest centre.
inline constexpr std::size_t kMaxNameLength = 180;

/// The payload as one JSON value, with only blanks, tabs, line feeds and
/// carriage returns around it (a byte-order mark is not JSON); none when it
/// is not JSON or nests 128 levels or more.
std::optional<nlohmann::json> read_json(std::string_view payload);

/// The texts a notification gives; a key whose value is not a string, or a
/// lookup in anything that is not an object, finds nothing.
struct NotificationFields {
  std::optional<std::string> id;
  std::optional<std::string> data_id;
  std::optional<std::string> pubtime;
  /// "properties"."datetime" when that key is present at all (null or not a
  /// text: none), else "properties"."start_datetime".
  std::optional<std::string> datetime;
  std::optional<std::string> integrity_method;
  std::optional<std::string> integrity_value;
  /// Of the chosen link: the first object of "links" whose "rel" is
  /// "canonical", else the first element of "links".
  std::optional<std::string> href;
  std::optional<std::string> type;
};

/// The fields of a parsed notification.
NotificationFields fields_of(const nlohmann::json& notification);

/// A file-name-safe form: ASCII letters, digits, "-" and "." stay, every
/// other character (a multi-byte one included) becomes one "_"; cut to 180
/// characters; "unnamed" when nothing is left.
std::string sanitise(std::string_view text);

/// The centre and the suffix of a topic.
struct TopicParts {
  std::string centre;  ///< "unknown" when it is not a safe directory name
  std::string suffix;  ///< the levels from the ninth on, "" when none
};

/// The fourth "/"-level of the topic as centre when it is made of ASCII
/// letters, digits, "-" and "." only, at most 180 characters and not "." or
/// ".."; else "unknown". The suffix is the levels from the ninth on.
TopicParts topic_parts(std::string_view topic);

/// The payload's name: the final component of the link read as a
/// "/"-separated path (empty and "." components skipped; a final ".." has
/// none), with any userinfo of the link removed first; else `data_id`.
std::string payload_name(std::string_view href, std::string_view data_id);

}  // namespace sl_obs::wis2
