#pragma once
// The proxy an agent uses, read from the environment once when it is built.

#include <string>
#include <string_view>

namespace sl_nexrad::s3 {

/// What the environment asks for: `url` empty means requests go direct;
/// `no_proxy` is the comma-joined list of usable bypass patterns.
struct ProxySetting {
  std::string url;
  std::string no_proxy;
};

/// Reads NO_PROXY (else no_proxy), then the first usable of ALL_PROXY,
/// all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy.
ProxySetting proxy_from_environment();

/// The proxy URL with a scheme ("host:3128" becomes "http://host:3128"), or
/// empty when the text is no usable proxy URL (or libcurl, which judges it,
/// cannot be loaded: the agent's requests then fail anyway).
std::string usable_proxy_url(std::string_view value);

/// The usable host patterns of a NO_PROXY text, joined with commas.
std::string usable_no_proxy(std::string_view value);

}  // namespace sl_nexrad::s3
