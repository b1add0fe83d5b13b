#pragma once
// A real mosquitto broker as a child process on 127.0.0.1 and a free port,
// speaking MQTT over TLS with a certificate from a test CA and accepting
// one user whose password is the same text.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "sl_testing/support.hpp"
#include "sl_testing/test_ca.hpp"

namespace sl_testing {

class Mosquitto {
 public:
  /// Starts the broker and waits at most 5 s for its port; a broker that
  /// does not listen by then fails the test (port() is then 0).
  explicit Mosquitto(const TestCa& ca, const std::string& credential = "mulberry");
  /// Stops the broker: SIGTERM, and SIGKILL when it has not exited after 2 s.
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int port() const { return port_; }
  /// "127.0.0.1:PORT".
  std::string address() const;
  /// The CA certificate file the broker's certificate chains to.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  /// Everything the broker logged so far.
  std::string log() const;
  /// Polls the log every 20 ms until it holds `text` or `wait` passed.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds wait) const;

  /// SIGTERM: the broker closes its TLS sessions with close_notify. Waits
  /// at most 2 s for it to exit, then kills it.
  void terminate();
  /// SIGKILL: connections end without a TLS closure alert.
  void kill();

 private:
  void stop(int signal);

  TempDir tmp_;
  std::filesystem::path dir_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace sl_testing
