#pragma once
// A raw HTTPS loopback server for answers a well-behaved server will not
// give: each request head it reads gets the next scripted answer, written as
// the bytes given (piece by piece, each its own TLS record), after an
// optional delay; connections stay open for further requests unless the
// answer closes them.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sl_testing/test_ca.hpp"

namespace sl_testing {

/// One scripted answer.
struct TlsRawAnswer {
  std::vector<std::string> pieces;    ///< written in order, each as one record
  std::chrono::milliseconds delay{};  ///< before the first piece
  std::chrono::milliseconds gap{};    ///< between two pieces
  bool close = false;                 ///< close the connection after the last piece
};

/// "HTTP/1.1 {status} X" with a Content-Length of `stated` (the body's own
/// length when negative), then `body`, as one piece.
std::string raw_answer(int status, std::string_view body, long long stated = -1);

/// The server; it listens on 127.0.0.1 from construction until destruction.
/// The n-th request head (over all connections, counted from 0) gets
/// answers[n]; requests past the script get the last answer again.
class TlsRawServer {
 public:
  TlsRawServer(const TlsIdentity& identity, std::vector<TlsRawAnswer> answers);
  ~TlsRawServer();
  TlsRawServer(const TlsRawServer&) = delete;
  TlsRawServer& operator=(const TlsRawServer&) = delete;

  int port() const;
  /// "https://127.0.0.1:PORT" + path.
  std::string url(std::string_view path = "/") const;
  /// TLS connections accepted so far.
  int connections() const;
  /// Request heads read so far.
  int requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sl_testing
