#pragma once
// A raw-socket loopback server for peers that misbehave: it reads each
// request head (or, for a client that sends no HTTP, its first bytes) and
// then answers with exactly the bytes a test scripts (possibly none),
// keeping the connection open or closing it.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace sl_testing {

/// What the server does on every connection once the request head arrived.
struct RawScript {
  std::string reply;  ///< bytes written as they are (may be empty)
  bool hold = false;  ///< keep the connection open and silent afterwards instead of closing
  bool http = true;   ///< wait for a whole HTTP request head; else answer the first bytes
};

/// Silent after accept: reads the request and never answers.
inline RawScript silent() { return RawScript{"", true}; }
/// Closes the connection as soon as the request arrived.
inline RawScript close_early() { return RawScript{"", false}; }
/// Not a TLS server: answers a client's first bytes (a TLS ClientHello) with
/// `reply` (an HTTP error line, say; empty for none) and closes.
inline RawScript plain_tcp(std::string reply) { return RawScript{std::move(reply), false, false}; }
/// A status line and headers of more than `bytes` bytes.
RawScript oversized_head(std::size_t bytes);
/// A head stating `stated` body bytes, then only `body`, then close.
RawScript short_body(std::size_t stated, std::string_view body);
/// A head stating `stated` body bytes, then only `body`, then silence.
RawScript stalled_body(std::size_t stated, std::string_view body);

/// The server; it listens on 127.0.0.1 from construction until destruction.
class RawServer {
 public:
  explicit RawServer(RawScript script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const;
  /// "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path = "/") const;
  /// Connections accepted so far.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sl_testing
