#pragma once
// UTC instants and the few fixed text forms the suite reads and writes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sl_nexrad/error.hpp"

namespace sl_nexrad::s3 {

/// A UTC instant with nanosecond precision.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

/// The current wall-clock time.
Instant now_utc();

/// "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S" or "%Y%m%dT%H%M%S" after
/// trimming, the first that fits; else "unparseable time {:?}: expected
/// 2023-05-20T20:00:00Z or 20230520T200000" quoting the text as given.
Result<Instant> parse_time(std::string_view text);

/// An HTTP date "%a, %d %b %Y %H:%M:%S GMT" (trimmed) whose weekday matches;
/// absent when it does not fit.
std::optional<Instant> parse_http_date(std::string_view text);

/// An object store's LastModified "%Y-%m-%dT%H:%M:%S%.fZ" (trimmed; digits
/// after the ninth ignored); absent when it does not fit.
std::optional<Instant> parse_s3_timestamp(std::string_view text);

/// "%Y-%m-%dT%H:%M:%S" of the instant, the fraction dropped, followed by
/// `suffix` (for example "Z").
std::string format_utc(Instant t, std::string_view suffix = "");
/// format_utc() appended to `out` without a temporary.
void append_utc(std::string& out, Instant t, std::string_view suffix = "");

/// The instant of a calendar date and time of day, when they exist and lie
/// within years 1678-2261 (the span of a nanosecond instant).
std::optional<Instant> civil_utc(int year, unsigned month, unsigned day, unsigned hour = 0,
                                 unsigned minute = 0, unsigned second = 0);

}  // namespace sl_nexrad::s3
