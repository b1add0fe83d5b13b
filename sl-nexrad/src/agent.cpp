#include "sl_nexrad/agent.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <mutex>

#include "curl_api.hpp"
#include "proxy_env.hpp"
#include "sl_nexrad/web_roots.hpp"
#include "transfer.hpp"

namespace sl_nexrad::s3 {

namespace {

constexpr int kMaxRedirects = 10;
constexpr const char* kUserAgent = "nimbo-bridge/0.1.0";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    // No configuration file is read (below), so the key-size floor that the
    // system's file would set is stated here: 112-bit security and up.
    "@SECLEVEL=2";
constexpr const char* kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

// Sets up the TLS library and libcurl once per process; concurrent first
// callers wait for the one that runs it. The TLS library is told not to
// load a configuration file, so no environment variable changes its
// algorithms. libcurl is loaded here, on the first agent, and the result
// is libcurl's functions or why they cannot be had.
Result<const CurlApi*> process_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    if (auto curl = curl_api()) (*curl)->global_init(CURL_GLOBAL_DEFAULT);
  });
  return curl_api();
}

curl_blob roots_blob(const std::string& pem) {
  curl_blob blob{};
  std::string_view roots = pem.empty() ? web_roots_pem() : std::string_view(pem);
  blob.data = const_cast<char*>(roots.data());
  blob.len = roots.size();
  blob.flags = CURL_BLOB_COPY;
  return blob;
}

// The TLS policy, for the server and for an https proxy alike.
void set_tls(const CurlApi& curl, CURL* easy, const AgentSettings& settings) {
  curl_blob roots = roots_blob(settings.trust_roots_pem);
  const long versions =
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
  curl.easy_setopt(easy, CURLOPT_SSLVERSION, versions);
  curl.easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, versions);
  curl.easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, kTls12Ciphers);
  curl.easy_setopt(easy, CURLOPT_PROXY_SSL_CIPHER_LIST, kTls12Ciphers);
  curl.easy_setopt(easy, CURLOPT_TLS13_CIPHERS, kTls13Ciphers);
  curl.easy_setopt(easy, CURLOPT_PROXY_TLS13_CIPHERS, kTls13Ciphers);
  curl.easy_setopt(easy, CURLOPT_SSL_EC_CURVES, kGroups);
  curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Only the given roots: no file, no directory, no system store.
  curl.easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl.easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl.easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl.easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl.easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  curl.easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  curl.easy_setopt(easy, CURLOPT_SSL_OPTIONS, 0L);
  curl.easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, 0L);
}

void set_transport(const CurlApi& curl, CURL* easy, const AgentSettings& settings) {
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl.easy_setopt(easy, CURLOPT_HTTP09_ALLOWED, 0L);
  curl.easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl.easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  curl.easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl.easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl.easy_setopt(easy, CURLOPT_MAXCONNECTS, 10L);
  curl.easy_setopt(easy, CURLOPT_MAXAGE_CONN, 15L);
  curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  // A lookup that outlives its time-out is left to finish on its own thread
  // instead of being waited for, so the resolve limit holds while the
  // system's lookup blocks.
  curl.easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // curl's own bound on resolving plus connecting; the callbacks hold each
  // phase to its own limit inside it.
  curl.easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((settings.resolve_timeout + settings.connect_timeout).count()));
}

// The proxy is always set explicitly ("" for none), so libcurl reads no
// proxy variable itself.
void set_proxy(const CurlApi& curl, CURL* easy, const ProxySetting& proxy) {
  curl.easy_setopt(easy, CURLOPT_PROXY, proxy.url.c_str());
  curl.easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  curl.easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = n[i] == c;
    }
    if (same) return v;
  }
  return std::nullopt;
}

std::optional<std::string> HttpHead::header_text(std::string_view name) const {
  std::optional<std::string> value = header(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  return value;
}

struct HttpAgent::Impl {
  AgentSettings settings;
  Result<const CurlApi*> library;  // libcurl, or why it could not be loaded
  ProxySetting proxy;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;            // the request headers of a decoded body
  curl_slist* published_headers = nullptr;  // ... and of a body asked for as published

  // Without libcurl the agent is still made; its first request fails with
  // the reason.
  explicit Impl(const AgentSettings& s)
      : settings(s), library(process_setup()), proxy(proxy_from_environment()) {
    if (!library) return;
    const CurlApi& curl = **library;
    easy = curl.easy_init();
    if (easy == nullptr) return;
    headers = curl.slist_append(headers, "Accept: */*");
    headers = curl.slist_append(headers, "Accept-Encoding: gzip");
    published_headers = curl.slist_append(published_headers, "Accept: */*");
    set_transport(curl, easy, settings);
    set_tls(curl, easy, settings);
    set_proxy(curl, easy, proxy);
  }

  ~Impl() {
    if (!library) return;
    const CurlApi& curl = **library;
    if (easy != nullptr) curl.easy_cleanup(easy);
    curl.slist_free_all(headers);
    curl.slist_free_all(published_headers);
  }

  // One request with the redirects it leads to.
  Result<HttpAnswer> request(std::string_view url, bool head_only, std::uint64_t limit,
                             const BodySink* sink, const HeadCheck* on_head, BodyForm form) {
    if (!library) return std::unexpected(library.error());
    if (easy == nullptr) return fail("the HTTP client could not be set up");
    const CurlApi& curl = **library;
    const bool decode = form == BodyForm::decoded;
    curl.easy_setopt(easy, CURLOPT_HTTPHEADER, decode ? headers : published_headers);
    HopRequest hop{std::string(url), head_only, limit, sink, on_head, !proxy.url.empty(), decode};
    for (int followed = 0;; ++followed) {
      HopResult result = run_hop(curl, easy, settings, hop);
      if (result.stale_connection) {
        // That connection is closed now; the request gets its own answer on
        // a new one.
        curl.easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        result = run_hop(curl, easy, settings, hop);
        curl.easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
      }
      if (result.failure) return std::unexpected(std::move(*result.failure));
      if (!result.redirect_to) return std::move(result.answer);
      if (followed == kMaxRedirects) return fail("too many redirects");
      std::string scheme = url_scheme(*result.redirect_to);
      if (scheme != "http" && scheme != "https") {
        return fail("refused a redirect to a location that is neither http nor https");
      }
      if (scheme == "http" && url_scheme(hop.url) == "https") {
        return fail("refused a redirect from https to http");
      }
      hop.url = std::move(*result.redirect_to);
    }
  }
};

HttpAgent::HttpAgent(const AgentSettings& settings) : impl_(std::make_unique<Impl>(settings)) {}
HttpAgent::~HttpAgent() = default;
HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;

Result<HttpAnswer> HttpAgent::get(std::string_view url, std::uint64_t body_limit, BodyForm form) {
  return impl_->request(url, false, body_limit, nullptr, nullptr, form);
}

Result<HttpAnswer> HttpAgent::get_streamed(std::string_view url, std::uint64_t body_limit,
                                           const BodySink& sink, const HeadCheck& on_head,
                                           BodyForm form) {
  return impl_->request(url, false, body_limit, &sink, &on_head, form);
}

Result<HttpHead> HttpAgent::head(std::string_view url, BodyForm form) {
  auto answer = impl_->request(url, true, 0, nullptr, nullptr, form);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->head);
}

HttpAgent build_agent() { return HttpAgent(AgentSettings{}); }

HttpAgent build_agent(const AgentSettings& settings) { return HttpAgent(settings); }

std::optional<Error> unkept_status(const HttpHead& head) {
  const int status = head.status;
  if (status >= 200 && status <= 299 && status != kPartialContent) return std::nullopt;
  return Error{"http status: " + std::to_string(status), status};
}

std::string without_userinfo(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::size_t at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

}  // namespace sl_nexrad::s3
