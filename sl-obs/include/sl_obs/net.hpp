#pragma once
// Plain labelled GETs through the shared HTTPS agent: one request each, no
// retry, every failure one message that names what was being fetched.

#include <cstdint>
#include <string>
#include <string_view>

#include "sl_nexrad/agent.hpp"
#include "sl_nexrad/error.hpp"

namespace sl_obs::net {

/// The most body bytes a plain GET accepts, on the wire and decoded.
inline constexpr std::uint64_t kBodyLimit = 268'435'456;

/// The whole body of one GET (at least one byte). Fails with
/// "{label}: GET {url} failed: {err}", "{label}: GET {url} answered HTTP {status}",
/// "{label}: reading {url} failed: {err}" or "{label}: {url} answered with an empty body";
/// {url} is written without any userinfo.
sl_nexrad::s3::Result<std::string> get_bytes(sl_nexrad::s3::HttpAgent& agent,
                                             std::string_view label, std::string_view url);

/// get_bytes with another body cap.
sl_nexrad::s3::Result<std::string> get_bytes_capped(sl_nexrad::s3::HttpAgent& agent,
                                                    std::string_view label, std::string_view url,
                                                    std::uint64_t limit);

/// The body as UTF-8 text, unchanged (a byte-order mark stays). Fails as
/// get_bytes, or with "{label}: {url} is not UTF-8: {err}".
sl_nexrad::s3::Result<std::string> get_text(sl_nexrad::s3::HttpAgent& agent, std::string_view label,
                                            std::string_view url);

}  // namespace sl_obs::net
