/*
 * Fetches a URL whole, up to a body limit, and returns the body with its Last-Modified time when
 * that header is present and parses. A transport failure, a status outside 200 to 299, a broken
 * body and an empty body each become an error. Messages show the URL without its user information.
 */
#include "sl_obs/download.hpp"

namespace sl_obs::net {

namespace s3 = sl_nexrad::s3;

std::optional<s3::Instant> last_modified_of(const s3::HttpHead& head) {
  std::optional<std::string> value = head.header_text("last-modified");
  if (!value) return std::nullopt;
  return s3::parse_http_date(*value);
}

s3::Result<Download> get_with_last_modified(s3::HttpAgent& agent, std::string_view url) {
  const std::string shown = s3::without_userinfo(url);
  s3::Result<s3::HttpAnswer> answer = agent.get(url, kBodyLimit);
  // Tested before the general failure so that a partial answer gets its own sentence.
  if (!answer && answer.error().http_status == s3::kPartialContent) {
    return std::unexpected(
        s3::Error{"GET " + shown + " answered HTTP 206 to a request for the whole body",
                  s3::kPartialContent});
  }
  if (!answer) {
    // Changing the message of a copy keeps the error's other fields, such as its HTTP status.
    s3::Error error = answer.error();
    error.message = "GET " + shown + " failed: " + error.message;
    return std::unexpected(std::move(error));
  }
  const int status = answer->head.status;
  if (status < 200 || status > 299) {
    return std::unexpected(
        s3::Error{"GET " + shown + " answered HTTP " + std::to_string(status), status});
  }
  // Comes after the status check, so an error answer with a broken body is reported by its status.
  if (answer->body_error) {
    return s3::fail("reading " + shown + " failed: " + answer->body_error->message);
  }
  if (answer->body.empty()) return s3::fail(shown + " answered with an empty body");
  return Download{std::move(answer->body), last_modified_of(answer->head)};
}

}  // namespace sl_obs::net
