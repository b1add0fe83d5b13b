#pragma once
// A small forward proxy on 127.0.0.1 for proxy tests: it relays plain
// requests in absolute form and tunnels CONNECT, only to loopback targets,
// and records what it was asked.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sl_testing {

/// One request the proxy received.
struct ProxiedRequest {
  std::string method;  ///< "GET", "HEAD", "CONNECT"
  std::string target;  ///< "http://127.0.0.1:PORT/path" or "127.0.0.1:PORT"
  std::optional<std::string> proxy_authorization;
};

/// The proxy; it listens from construction until destruction.
class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  int port() const;
  /// "http://127.0.0.1:PORT".
  std::string url() const;
  /// "127.0.0.1:PORT", a proxy value without scheme.
  std::string host_port() const;
  std::vector<ProxiedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sl_testing
