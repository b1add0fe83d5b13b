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
#include "sl_obs/wis2/archive_record.hpp"

namespace sl_wis2 {

/// The largest payload body kept.
inline constexpr std::uint64_t kPayloadLimit = 33'554'432;

/// The run's counters, entries and delay summary: the archive record's own
/// types, written beside its reader.
using sl_obs::wis2::Coverage;
using sl_obs::wis2::DelayStats;
using sl_obs::wis2::Notification;
using sl_obs::wis2::stats;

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
