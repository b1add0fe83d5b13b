#include "transfer.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "sl_nexrad/gzip_stream.hpp"
#include "sl_nexrad/text.hpp"

namespace sl_nexrad::s3 {

namespace {

using Clock = std::chrono::steady_clock;

// How much of an unwanted body (a redirect's, a failing status's) is read
// and dropped so the connection can be reused; a longer one closes it.
constexpr std::uint64_t kDrainLimit = 64 * 1024;
// ... and how long it may take before the connection is given up instead.
constexpr std::chrono::seconds kDrainTime{2};

enum class Phase { resolve, connect, send, head, body };

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ows(std::string_view s) {
  auto ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && ows(s.back())) s.remove_suffix(1);
  return s;
}

// The status number of "HTTP/1.1 200 OK", or 0.
int parse_status(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// "10 s", "0.25 s".
std::string seconds_text(std::chrono::milliseconds d) {
  return text::shortest(static_cast<double>(d.count()) / 1000.0) + " s";
}

struct Hop {
  Hop(const CurlApi& c, CURL* e, const AgentSettings& s, const HopRequest& r)
      : curl(c), easy(e), settings(s), request(r) {}

  const CurlApi& curl;
  CURL* easy;
  const AgentSettings& settings;
  const HopRequest& request;
  HopResult result;

  std::size_t head_bytes = 0;
  bool head_done = false;
  bool stopped = false;  // we ended the transfer and already know why
  bool discard = false;  // the body is not wanted (redirect, failing status)
  std::uint64_t discarded = 0;
  std::unique_ptr<GzipStream> gzip;
  std::uint64_t raw = 0;
  std::uint64_t decoded = 0;
  Phase phase = Phase::resolve;
  Clock::time_point start = Clock::now();
  Clock::time_point phase_start = start;

  void enter(Phase p, Clock::time_point at = Clock::now()) {
    if (p <= phase) return;
    phase = p;
    phase_start = at;
  }

  std::chrono::milliseconds limit_of(Phase p) const {
    switch (p) {
      case Phase::resolve:
        return settings.resolve_timeout;
      case Phase::connect:
        return settings.connect_timeout;
      case Phase::send:
        return settings.send_timeout;
      case Phase::head:
        return settings.head_timeout;
      case Phase::body:
        return settings.body_timeout;
    }
    return settings.body_timeout;
  }

  std::string timeout_text() const {
    std::string after = " after " + seconds_text(limit_of(phase));
    switch (phase) {
      case Phase::resolve:
        return "timed out resolving the host name" + after;
      case Phase::connect:
        return "timed out connecting" + after;
      case Phase::send:
        return "timed out sending the request" + after;
      case Phase::head:
        return "timed out waiting for the response head" + after;
      case Phase::body:
        return "timed out reading the response body" + after;
    }
    return "timed out";
  }

  // Ends the transfer with `error`: the request's failure before the head,
  // the body's failure after it.
  void stop(Error error) {
    stopped = true;
    if (head_done && !result.failure) {
      if (!result.answer.body_error) result.answer.body_error = std::move(error);
    } else if (!result.failure) {
      result.failure = std::move(error);
    }
  }

  void head_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      result.answer.head.status = parse_status(line);
      result.answer.head.headers.clear();
      return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    result.answer.head.headers.emplace_back(lower_ascii(trim_ows(line.substr(0, colon))),
                                            std::string(trim_ows(line.substr(colon + 1))));
  }

  // Judges a complete head; false stops the transfer.
  bool head_complete() {
    head_done = true;
    enter(Phase::body);
    HttpHead& head = result.answer.head;
    head.url = request.url;
    int status = head.status;
    if (status >= 400 && status <= 599) {
      result.failure = Error{"http status: " + std::to_string(status), status};
      discard = true;
      return true;
    }
    // No request of this client asks for a range, so a partial answer is
    // never the whole body it asked for: saving it would keep a piece as
    // though it were the file.
    if (status == kPartialContent) {
      result.failure = Error{std::string(kPartialAnswer), status};
      discard = true;
      return true;
    }
    if (status >= 300 && status <= 399 && status != 304) {
      if (auto location = head.header("location")) {
        result.redirect_to = resolve_location(request.url, *location);
        discard = result.redirect_to.has_value();
        if (discard) return true;
      }
    }
    if (request.head_only) return true;
    // A stated length past the cap ends the body before anything of it is
    // read, and before the caller's head check opens a file for it.
    std::optional<std::uint64_t> stated;
    if (auto length = head.header("content-length")) {
      if (auto n = text::parse_u64(*length)) stated = *n;
    }
    if (stated && *stated > request.body_limit) {
      stop(body_too_large(request.body_limit));
      return false;
    }
    if (request.on_head != nullptr && *request.on_head && !(*request.on_head)(head)) {
      stopped = true;
      return false;
    }
    std::string encoding = lower_ascii(head.header("content-encoding").value_or(""));
    if (request.decode && (encoding == "gzip" || encoding == "x-gzip")) {
      gzip = std::make_unique<GzipStream>();
    }
    // The stated length is only a claim: it sizes the buffer up to a first
    // step, and the bytes that arrive size it from there.
    if (stated && !gzip && request.sink == nullptr) {
      result.answer.body.reserve(
          static_cast<std::size_t>(std::min(*stated, kFirstBodyReservation)));
    }
    return true;
  }

  // Hands decoded bytes on under the cap; false stops the transfer.
  bool deliver(std::string_view chunk) {
    decoded += chunk.size();
    if (decoded > request.body_limit) {
      stop(body_too_large(request.body_limit));
      return false;
    }
    if (request.sink == nullptr) {
      result.answer.body.append(chunk);
      return true;
    }
    if (!(*request.sink)(chunk)) {
      stop(boxed_error("the body receiver stopped the transfer"));
      return false;
    }
    return true;
  }

  bool body_bytes(std::string_view chunk) {
    if (discard) {
      discarded += chunk.size();
      stopped = discarded > kDrainLimit;
      return !stopped;
    }
    raw += chunk.size();
    if (raw > request.body_limit) {
      stop(body_too_large(request.body_limit));
      return false;
    }
    if (!gzip) return deliver(chunk);
    auto step = gzip->feed(chunk, [this](std::string_view out) { return deliver(out); });
    if (step == GzipStream::Step::failed) stop(boxed_error(gzip->error()));
    return step == GzipStream::Step::more;
  }

  // Moves the phase on from curl's own timers; false when a phase ran out.
  bool check_time() {
    if (phase == Phase::resolve) {
      curl_off_t lookup_us = 0;
      curl.easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup_us);
      if (lookup_us > 0) enter(Phase::connect, start + std::chrono::microseconds(lookup_us));
    }
    if (phase == Phase::send) {
      long sent = 0;
      curl.easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
      if (sent > 0) enter(Phase::head);
    }
    if (discard && phase == Phase::body && Clock::now() - phase_start > kDrainTime) {
      stopped = true;  // an unwanted body that is slow to come: drop the connection
      return false;
    }
    if (Clock::now() - phase_start <= limit_of(phase)) return true;
    stop(boxed_error(timeout_text()));
    return false;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  std::size_t len = size * count;
  if (hop.head_done) return len;  // trailers
  hop.enter(Phase::head);
  hop.head_bytes += len;
  if (hop.head_bytes > kHeadLimit) {
    hop.stop(
        boxed_error("the response head is larger than " + std::to_string(kHeadLimit) + " bytes"));
    return 0;
  }
  std::string_view line = trim_ows(std::string_view(data, len));
  if (!line.empty()) {
    hop.head_line(line);
    return len;
  }
  int status = hop.result.answer.head.status;
  if (status >= 100 && status <= 199) return len;  // an interim answer; the real one follows
  return hop.head_complete() ? len : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  std::size_t len = size * count;
  return hop.body_bytes(std::string_view(data, len)) ? len : 0;
}

int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Hop*>(user)->enter(Phase::send);
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Hop*>(user)->check_time() ? 0 : 1;
}

// The transport failure's text: curl's detail when no proxy is involved,
// else only the generic text so the proxy never shows in a message.
Error transport_error(const CurlApi& curl, CURLcode rc, const char* detail, bool via_proxy) {
  if (rc == CURLE_OK) return boxed_error("the server sent no response head");
  if (via_proxy || detail[0] == '\0') return boxed_error(curl.easy_strerror(rc));
  return boxed_error(detail);
}

}  // namespace

Error body_too_large(std::uint64_t limit) {
  return boxed_error("the response body is larger than request limit: " + std::to_string(limit));
}

HopResult run_hop(const CurlApi& curl, CURL* easy, const AgentSettings& settings,
                  const HopRequest& request) {
  Hop hop(curl, easy, settings, request);
  char detail[CURL_ERROR_SIZE] = {};
  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  if (request.head_only) {
    curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl.easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prereq);
  curl.easy_setopt(easy, CURLOPT_PREREQDATA, &hop);
  curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl.easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
  hop.start = hop.phase_start = Clock::now();
  CURLcode rc = curl.easy_perform(easy);
  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  if (hop.result.failure) return std::move(hop.result);
  if (!hop.head_done) {
    long connects = -1;
    curl.easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    hop.result.stale_connection =
        connects == 0 && (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_WEIRD_SERVER_REPLY);
    hop.result.failure = transport_error(curl, rc, detail, request.via_proxy);
    return std::move(hop.result);
  }
  if (hop.stopped || hop.result.redirect_to) return std::move(hop.result);
  if (rc != CURLE_OK) {
    hop.result.answer.body_error = transport_error(curl, rc, detail, request.via_proxy);
  } else if (hop.gzip && !hop.gzip->finish()) {
    hop.result.answer.body_error = boxed_error(hop.gzip->error());
  }
  return std::move(hop.result);
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  auto library = curl_api();
  if (!library) return std::nullopt;
  const CurlApi& curl = **library;
  CURLU* u = curl.url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* url = nullptr;
  if (curl.url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl.url_set(u, CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) == CURLUE_OK &&
      curl.url_get(u, CURLUPART_URL, &url, 0) == CURLUE_OK) {
    out = url;
  }
  curl.free(url);
  curl.url_cleanup(u);
  return out;
}

std::string url_scheme(const std::string& url) {
  auto library = curl_api();
  if (!library) return {};
  const CurlApi& curl = **library;
  CURLU* u = curl.url();
  if (u == nullptr) return {};
  std::string out;
  char* scheme = nullptr;
  if (curl.url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    out = lower_ascii(scheme);
  }
  curl.free(scheme);
  curl.url_cleanup(u);
  return out;
}

}  // namespace sl_nexrad::s3
