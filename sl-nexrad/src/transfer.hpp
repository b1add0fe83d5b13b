#pragma once
// One exchange on the agent's curl handle: a single GET or HEAD without
// following redirects, with the phase time-outs, the head limit, the body
// caps and gzip decoding.

#include <cstdint>
#include <optional>
#include <string>

#include "curl_api.hpp"
#include "sl_nexrad/agent.hpp"

namespace sl_nexrad::s3 {

/// Status lines and headers beyond this many bytes fail the request.
inline constexpr std::size_t kHeadLimit = 64 * 1024;

/// What one exchange asks for.
struct HopRequest {
  std::string url;
  bool head_only = false;
  std::uint64_t body_limit = 0;
  const BodySink* sink = nullptr;      ///< null: keep the body in the answer
  const HeadCheck* on_head = nullptr;  ///< judges a delivered head first, when set
  bool via_proxy = false;              ///< transport texts then never name a host
  bool decode = true;                  ///< a gzip content encoding is decoded (else kept)
};

/// How one exchange ended.
struct HopResult {
  std::optional<Error> failure;  ///< the request fails (no usable head)
  HttpAnswer answer;
  std::optional<std::string> redirect_to;  ///< absolute target of a redirect to follow
  /// The request went out on a kept connection and what came back was no
  /// HTTP head: leftovers of an earlier answer that overran its length.
  bool stale_connection = false;
};

/// Runs one exchange on `easy`, made by `curl`, whose fixed options are
/// already set.
HopResult run_hop(const CurlApi& curl, CURL* easy, const AgentSettings& settings,
                  const HopRequest& request);

/// `location` resolved against `base` as an absolute URL (any scheme), or
/// nothing when it is no usable URL (or libcurl cannot be loaded).
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);

/// The lower-case scheme of an absolute URL, or empty (also when libcurl
/// cannot be loaded).
std::string url_scheme(const std::string& url);

/// "the response body is larger than request limit: {limit}".
Error body_too_large(std::uint64_t limit);

}  // namespace sl_nexrad::s3
