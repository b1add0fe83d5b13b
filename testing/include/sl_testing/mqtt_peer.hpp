#pragma once
// A scripted MQTT broker over TLS for the cases a real broker will not
// play: it answers CONNECT and SUBSCRIBE with the bytes a test scripts (or
// not at all), sends further records, and ends the connection with or
// without a TLS closure alert, or with a reset. It records the server name
// the client sent and every decrypted byte it received.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sl_testing/test_ca.hpp"

namespace sl_testing {

struct MqttScript {
  /// Written as one TLS record once a CONNECT arrived (empty: never answered).
  std::string on_connect = std::string("\x20\x02\x00\x00", 4);
  /// Written as one record once a SUBSCRIBE arrived (empty: never answered).
  std::string on_subscribe = std::string("\x90\x03\x00\x01\x01", 5);
  /// Records written one by one after the SUBSCRIBE answer.
  std::vector<std::string> after;
  /// How the connection ends once the script ran.
  enum class End { Hold, CloseNotify, Close, Reset } end = End::Hold;
};

/// The peer: it listens on 127.0.0.1 from construction to destruction and
/// plays the script on each connection, one at a time.
class MqttPeer {
 public:
  MqttPeer(TlsIdentity identity, MqttScript script);
  ~MqttPeer();
  MqttPeer(const MqttPeer&) = delete;
  MqttPeer& operator=(const MqttPeer&) = delete;

  int port() const;
  /// "127.0.0.1:PORT".
  std::string address() const;
  /// The server names (SNI) the clients sent, "" for none, one per TLS
  /// session that completed.
  std::vector<std::string> server_names() const;
  /// Every decrypted byte received so far, over all connections.
  std::string received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sl_testing
