/*
 * Fetches a whole HTTP body as a string and turns a failed answer into one message that starts
 * with the caller's label. get_text builds on get_bytes, which calls get_bytes_capped with
 * kBodyLimit, so the status and body checks sit in one place. An empty body counts as a failure
 * too.
 */
#include "sl_obs/net.hpp"

#include "sl_nexrad/text.hpp"

namespace sl_obs::net {

namespace s3 = sl_nexrad::s3;

s3::Result<std::string> get_bytes_capped(s3::HttpAgent& agent, std::string_view label,
                                         std::string_view url, std::uint64_t limit) {
  const std::string shown = s3::without_userinfo(url);
  const std::string prefix = std::string(label) + ": ";
  auto answer = agent.get(url, limit);
  // Tested before the general failure so that a partial answer gets its own wording.
  if (!answer && answer.error().http_status == s3::kPartialContent) {
    return s3::fail(prefix + "GET " + shown + " answered HTTP 206 to a request for the whole body");
  }
  if (!answer) return s3::fail(prefix + "GET " + shown + " failed: " + answer.error().message);
  const int status = answer->head.status;
  if (status < 200 || status > 299) {
    return s3::fail(prefix + "GET " + shown + " answered HTTP " + std::to_string(status));
  }
  if (answer->body_error) {
    return s3::fail(prefix + "reading " + shown + " failed: " + answer->body_error->message);
  }
  if (answer->body.empty()) return s3::fail(prefix + shown + " answered with an empty body");
  // The body is a member of a local, which a plain return would copy; the move avoids that.
  return std::move(answer->body);
}

s3::Result<std::string> get_bytes(s3::HttpAgent& agent, std::string_view label,
                                  std::string_view url) {
  return get_bytes_capped(agent, label, url, kBodyLimit);
}

s3::Result<std::string> get_text(s3::HttpAgent& agent, std::string_view label,
                                 std::string_view url) {
  auto bytes = get_bytes(agent, label, url);
  if (!bytes) return bytes;
  if (auto bad = sl_nexrad::text::utf8_error(*bytes)) {
    return s3::fail(std::string(label) + ": " + s3::without_userinfo(url) +
                    " is not UTF-8: " + bad->message());
  }
  return bytes;
}

}  // namespace sl_obs::net
