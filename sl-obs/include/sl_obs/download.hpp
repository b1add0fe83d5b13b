#pragma once
// One plain GET of a data file that also keeps the server's Last-Modified
// time: the download step of the fetch commands of sl_igra2 and sl_ndbc.

#include <optional>
#include <string>
#include <string_view>

#include "sl_nexrad/agent.hpp"
#include "sl_nexrad/error.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_obs/net.hpp"

namespace sl_obs::net {

/// A downloaded body and its Last-Modified time.
struct Download {
  std::string body;  ///< at least one byte
  std::optional<sl_nexrad::s3::Instant> last_modified;
};

/// The first Last-Modified header as an instant: absent when missing, when a
/// byte is neither visible ASCII nor TAB, or when it is no HTTP date.
std::optional<sl_nexrad::s3::Instant> last_modified_of(const sl_nexrad::s3::HttpHead& head);

/// One GET without retry, at most kBodyLimit body bytes. Fails with "GET {} failed: {}" (the
/// client's text; `http_status` kept for 400-599), "GET {} answered HTTP {}" (other statuses
/// outside 200-299, `http_status` set), "reading {} failed: {}" or "{} answered
/// with an empty body"; the URL in messages has its userinfo removed.
sl_nexrad::s3::Result<Download> get_with_last_modified(sl_nexrad::s3::HttpAgent& agent,
                                                       std::string_view url);

}  // namespace sl_obs::net
