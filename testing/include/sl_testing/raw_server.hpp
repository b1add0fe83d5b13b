#pragma once
// A raw-socket loopback server for peers that misbehave: it reads each
// request head and then answers with exactly the bytes a test scripts
// (possibly none), keeping the connection open or closing it.

#include <memory>
#include <string>
#include <string_view>

namespace sl_testing {

/// What the server does on every connection once the request head arrived.
struct RawScript {
  std::string reply;  ///< bytes written as they are (may be empty)
  bool hold = false;  ///< keep the connection open and silent afterwards instead of closing
};

/// Silent after accept: reads the request and never answers.
inline RawScript silent() { return RawScript{"", true}; }
/// Closes the connection as soon as the request arrived.
inline RawScript close_early() { return RawScript{"", false}; }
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
