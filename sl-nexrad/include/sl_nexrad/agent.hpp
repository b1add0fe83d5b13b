#pragma once
// The shared HTTPS client: one configured HTTP/1.1 agent over TLS that a
// command builds once and lends to every request it makes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_nexrad/error.hpp"

namespace sl_nexrad::s3 {

/// The settings of an agent. `build_agent()` uses the defaults; programs
/// that need other time-outs change only those.
struct AgentSettings {
  std::chrono::milliseconds resolve_timeout{10'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds send_timeout{30'000};
  std::chrono::milliseconds head_timeout{60'000};
  std::chrono::milliseconds body_timeout{600'000};
  /// PEM roots the server chain must lead to. Empty means the web roots
  /// embedded at build time (every shipped program); tests pass a test CA.
  std::string trust_roots_pem;
};

/// The status line and headers of an answer.
struct HttpHead {
  int status = 0;
  std::string url;  ///< the URL finally answered, after redirects
  /// Headers in arrival order; names in lower case, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;

  /// The first header of that (case-insensitive) name.
  std::optional<std::string> header(std::string_view name) const;
  /// The same, but only when the value is visible ASCII (blanks and tabs
  /// allowed); absent otherwise.
  std::optional<std::string> header_text(std::string_view name) const;
};

/// A completed exchange: the head, and the body or why reading it failed.
struct HttpAnswer {
  HttpHead head;
  std::string body;  ///< decoded bytes (empty when streamed to a sink)
  /// Set when the head arrived but reading the body failed (over the cap:
  /// "the response body is larger than request limit: {}"; a broken
  /// connection, a body time-out or corrupt gzip: the client's text).
  std::optional<Error> body_error;
};

/// Receives body bytes as they are decoded; returning false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

/// Sees the final head of a delivered answer before any body byte reaches the
/// sink; returning false ends the exchange without reading the body.
using HeadCheck = std::function<bool(const HttpHead& head)>;

/// The status of a partial answer. The agent never asks for a range, so it
/// fails such an answer (its `http_status` set) and keeps none of its body.
inline constexpr int kPartialContent = 206;
/// The failure text of a partial answer.
inline constexpr std::string_view kPartialAnswer =
    "http status: 206 (partial content) to a request for the whole body";

/// How a request asks for its body.
enum class BodyForm {
  /// "accept-encoding: gzip" is sent and a gzip-encoded body is decoded:
  /// listings, indexes and other texts.
  decoded,
  /// No "accept-encoding" is sent and the body is kept exactly as it
  /// arrives, a content encoding the server names anyway included: objects
  /// and tarballs (".tar.gz", ".nc", ".bufr"), whose bytes are what is cached,
  /// hashed and compared with a listed or stated length.
  as_published,
};

/// The first bytes a body buffer reserves from a stated length; past them
/// it grows only with the bytes that arrived.
inline constexpr std::uint64_t kFirstBodyReservation = 4 * 1024 * 1024;

/// The client handle. Not copyable; lent by reference to every request.
class HttpAgent {
 public:
  explicit HttpAgent(const AgentSettings& settings);
  ~HttpAgent();
  HttpAgent(HttpAgent&&) noexcept;
  HttpAgent& operator=(HttpAgent&&) noexcept;

  /// One GET. Fails (with the client's text; `http_status` set for 400-599,
  /// "http status: {}", and for 206, kPartialAnswer) when no usable head
  /// arrives; other statuses,
  /// 304 and 600+ among them, are handed back. The body is capped at
  /// `body_limit` bytes both as received and as decoded: a stated length
  /// past the cap fails the body before any of it is read, and the buffer
  /// grows with the bytes that arrive, never ahead of them by more than
  /// kFirstBodyReservation, whatever length the answer states.
  Result<HttpAnswer> get(std::string_view url, std::uint64_t body_limit,
                         BodyForm form = BodyForm::decoded);

  /// The same, handing the body to `sink` in chunks (at most 64 KiB each)
  /// instead of keeping it. `on_head`, when given, judges the head first
  /// (a caller that needs a 2xx before it opens a file says so there).
  Result<HttpAnswer> get_streamed(std::string_view url, std::uint64_t body_limit,
                                  const BodySink& sink, const HeadCheck& on_head = {},
                                  BodyForm form = BodyForm::decoded);

  /// One HEAD; failures as for get(). Asked `as_published`, its stated
  /// length is that of the bytes a GET of the same form receives.
  Result<HttpHead> head(std::string_view url, BodyForm form = BodyForm::decoded);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The shared configuration: 10 s resolve, 10 s connect, 30 s send, 60 s
/// head, 600 s body, embedded web roots, proxy from the environment.
HttpAgent build_agent();
/// A variant with other settings.
HttpAgent build_agent(const AgentSettings& settings);

/// Whether the answer is a whole success, the only kind whose body is ever
/// kept: a 2xx other than 206. The client fails 400-599 and 206 itself;
/// every other status it hands back (a 304, an unfollowed 3xx, 600 and up)
/// is refused here with the client's own status text, "http status: {}".
std::optional<Error> unkept_status(const HttpHead& head);

/// The URL with any "user:password@" removed, for records and messages.
std::string without_userinfo(std::string_view url);

}  // namespace sl_nexrad::s3
