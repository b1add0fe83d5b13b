#pragma once
// The subscribe command's parts: the run's counters and notification
// entries, the payload download and the delay statistics of the record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "sl_nexrad/agent.hpp"

namespace sl_wis2 {

/// The largest payload body kept.
inline constexpr std::uint64_t kPayloadLimit = 33'554'432;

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

/// Why a link that is not https is not fetched: payloads come only over TLS.
inline constexpr std::string_view kNotHttps = "only https links are downloaded";
/// Why a 2xx answer without a body is no payload.
inline constexpr std::string_view kNoBody = "with no body";

/// The body of one GET of `url`: "GET {}: {}" when the request fails or the
/// link is not https (kNotHttps, no request made), "GET {} answered HTTP {}"
/// for a status outside 200-299, "GET {} answered HTTP {} with no body" for
/// a 2xx without a byte of body, "reading {}: {}" when the body breaks off
/// or passes 33,554,432 bytes. The URL appears without userinfo.
Result<std::string> download(sl_nexrad::s3::HttpAgent& agent, std::string_view url);

}  // namespace sl_wis2
