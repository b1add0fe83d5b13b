#pragma once
// A loopback HTTP(S) server for network tests: it binds 127.0.0.1 on a port
// the OS picks, answers the routes a test scripts and records every request
// it receives with its arrival time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_testing/test_ca.hpp"

namespace sl_testing {

/// Header lines as (name, value) pairs.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// One request as the server saw it.
struct RecordedRequest {
  std::string method;
  std::string target;   ///< path and query, as sent
  Headers headers;      ///< names in lower case
  int remote_port = 0;  ///< the client's port: equal ports mean a reused connection
  std::chrono::steady_clock::time_point arrived;

  /// The first header of that (case-insensitive) name.
  std::optional<std::string> header(std::string_view name) const;
};

/// TLS for the server: its certificate chain and key in PEM, and optionally
/// the protocol versions it accepts (OpenSSL constants such as TLS1_1_VERSION;
/// 0 leaves the library default).
struct ServerTls {
  ServerTls(const TlsIdentity& id, int min = 0, int max = 0, std::string ciphers = {})
      : cert_pem(id.cert_pem),
        key_pem(id.key_pem),
        min_version(min),
        max_version(max),
        tls12_ciphers(std::move(ciphers)) {}

  std::string cert_pem;
  std::string key_pem;
  int min_version = 0;
  int max_version = 0;
  std::string tls12_ciphers;  ///< OpenSSL cipher list for TLS 1.2 and older; empty: default
};

/// The server. Routes may be added before or after start(); an unknown path
/// answers 404 "not found". A route's body goes out as given, with
/// "content-type: application/octet-stream" unless the route names another
/// type (a text type may then be gzip-compressed by the server when the
/// client accepts it).
class HttpServer {
 public:
  HttpServer();                               ///< plain http
  explicit HttpServer(const ServerTls& tls);  ///< https
  explicit HttpServer(const TlsIdentity& id) : HttpServer(ServerTls(id)) {}
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Binds and starts serving; fails the test when it cannot.
  void start();

  /// Answers `path` (without query) with this status, body and headers.
  void route(std::string path, int status, std::string body, Headers headers = {});
  /// Answers `path` with 200 and `body`, its length stated, but sends only
  /// its first `at` bytes until release() (a HEAD gets the head alone): a
  /// slow download that a test holds in the middle. Each held answer waits
  /// at most a minute, and the server's end releases it.
  void held_route(std::string path, std::string body, std::size_t at, Headers headers = {});
  /// Lets every held answer go on, now and from now on.
  void release();
  /// Answers `path` with the bytes of a file.
  void file(std::string path, const std::filesystem::path& file, Headers headers = {});
  /// Answers `path` with `body` gzip-compressed and "content-encoding: gzip".
  void gzip(std::string path, std::string_view body, Headers headers = {});
  /// A chain of `count` redirects: `prefix`/0 -> `prefix`/1 -> ... ->
  /// `prefix`/`count`, which answers 200 "end of chain".
  void redirect_chain(const std::string& prefix, int count, int status = 302);

  int port() const;
  /// "http://127.0.0.1:PORT" (or https).
  std::string base_url() const;
  /// base_url() + path.
  std::string url(std::string_view path) const;
  /// Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// `data` as one gzip member.
std::string gzip_bytes(std::string_view data);

}  // namespace sl_testing
