/*
 * Turns the proxy variables of the environment into one proxy URL and one bypass list. A URL is
 * judged by libcurl's URL parser and a list of schemes, a bypass list entry by entry against a set
 * of characters. Values that fail are treated as absent, not reported, so a bad URL lets the next
 * variable be tried.
 */
#include "proxy_env.hpp"

#include <array>
#include <cstdlib>
#include <optional>

#include "curl_api.hpp"
#include "sl_nexrad/text.hpp"

namespace sl_nexrad::s3 {

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (!text::is_utf8(v)) return std::nullopt;
  return v;
}

bool is_pattern_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':' || c == '*' || c == '[' || c == ']' || c == '/';
}

bool is_host_pattern(std::string_view entry) {
  if (entry.empty()) return false;
  for (char c : entry) {
    if (!is_pattern_char(c)) return false;
  }
  // A star is accepted only as the whole entry: "*" passes, "*.lan" does not.
  return entry == "*" || entry.find('*') == std::string_view::npos;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_proxy_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  for (std::string_view s : kSchemes) {
    if (s == scheme) return true;
  }
  return false;
}

}  // namespace

std::string usable_proxy_url(std::string_view value) {
  value = trim_ascii(value);
  if (value.empty()) return {};
  std::string url(value);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  auto library = curl_api();
  if (!library) return {};
  const CurlApi& curl = **library;
  CURLU* u = curl.url();
  if (u == nullptr) return {};
  std::string out;
  char* scheme = nullptr;
  char* host = nullptr;
  // The flag lets the parser accept schemes this libcurl was not built for, so is_proxy_scheme
  // makes the decision. The order matters: scheme and host are looked at only after both reads
  // have set them.
  if (curl.url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && is_proxy_scheme(scheme) &&
      host[0] != '\0') {
    out = url;
  }
  // Both pointers start as null, which curl_free accepts, so a failure part way through needs no
  // clean-up of its own.
  curl.free(scheme);
  curl.free(host);
  curl.url_cleanup(u);
  return out;
}

// Unusable entries are dropped and the rest kept in order: " a.lan, ,*.lan,b.lan" gives
// "a.lan,b.lan".
std::string usable_no_proxy(std::string_view value) {
  std::string out;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view entry = trim_ascii(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (!is_host_pattern(entry)) continue;
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

ProxySetting proxy_from_environment() {
  ProxySetting setting;
  std::optional<std::string_view> no_proxy = env_text("NO_PROXY");
  // The lower-case name counts only when the upper-case one is unset or not UTF-8; a NO_PROXY that
  // is set but empty still wins and gives an empty list.
  if (!no_proxy) no_proxy = env_text("no_proxy");
  if (no_proxy) setting.no_proxy = usable_no_proxy(*no_proxy);
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::optional<std::string_view> value = env_text(name);
    if (!value) continue;
    setting.url = usable_proxy_url(*value);
    // An unusable value leaves the URL empty and the search goes on to the next name.
    if (!setting.url.empty()) break;
  }
  return setting;
}

}  // namespace sl_nexrad::s3
