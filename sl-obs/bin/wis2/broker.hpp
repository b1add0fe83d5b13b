#pragma once
// The one connection to a WIS2 global broker: MQTT 3.1.1 over TLS over TCP,
// driven from one thread with blocking socket calls bounded by time-outs,
// and the handshake that turns the options into a subscribed connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_obs/wis2/packets.hpp"

namespace sl_wis2 {

using sl_obs::wis2::Packet;
using Clock = std::chrono::steady_clock;

/// The read time-out of the socket: a silent poll returns after it.
inline constexpr std::chrono::milliseconds kReadTimeout{500};
/// The write time-out of the socket: the longest one blocked write waits.
inline constexpr std::chrono::seconds kWriteTimeout{20};
/// The most decrypted bytes one poll takes from the TLS session.
inline constexpr std::size_t kPollBytes = 65'536;

/// The kinds of packet `Broker::wait_for` waits for.
enum class Awaiting { Connack, Suback };

/// A wanted packet and the packets that arrived before it.
struct Awaited {
  Packet packet;
  std::vector<Packet> before;
};

/// A connected broker. Moving it keeps the connection; dropping it closes
/// the socket without a TLS closure alert.
class Broker {
 public:
  /// Opens the TCP connection to host:port with the TLS session ready for
  /// that name, verified against the PEM roots `roots_pem` only. Nothing is
  /// sent yet: the TLS handshake runs inside the first `send`.
  static Result<Broker> connect(const std::string& host, std::uint16_t port,
                                std::string_view roots_pem);

  Broker(Broker&&) noexcept;
  Broker& operator=(Broker&&) noexcept;
  ~Broker();

  /// Completes the TLS handshake (each socket read waiting at most the read
  /// time-out): the system or TLS text on failure. Nothing happens once it
  /// is complete.
  Result<void> finish_tls();

  /// Writes every byte (completing the TLS handshake first when needed):
  /// "send: {}" on failure.
  Result<void> send(std::string_view bytes);

  /// One read step (at most 0.5 s on a silent connection, at most 65,536
  /// decrypted bytes), then the packets complete in the receive buffer, in
  /// order. Packets kept back by the handshake come first, without a read.
  Result<std::vector<Packet>> poll();

  /// Polls until a packet of the wanted kind arrives: it and the packets
  /// before it are returned; the ones after it in the same read are kept for
  /// the next poll. The deadline is tested before each poll: "the broker did
  /// not answer within the deadline".
  Result<Awaited> wait_for(Clock::time_point deadline, Awaiting kind);

  /// Puts packets back at the front of what the next poll returns.
  void keep_for_next_poll(std::vector<Packet> packets);

 private:
  struct Session;
  explicit Broker(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

/// A subscribed broker and how long it took to get there.
struct Handshake {
  Broker broker;
  double connect_wall_s = 0;    ///< from before connect to the CONNACK
  double subscribe_wall_s = 0;  ///< from before the SUBSCRIBE to the SUBACK
  std::vector<std::uint8_t> suback_codes;
};

/// The broker text of the options: --broker, or the settings' default.
std::string broker_text(const Options& options, const Settings& settings);

/// Checks --broker (before any network use), connects, sends CONNECT with
/// a fresh client identifier and the settings' credential, waits for the
/// CONNACK, subscribes to the options' filters and waits for the SUBACK.
/// Packets that arrive meanwhile are kept for the broker's first poll. A
/// failure once --broker reads names the broker ("{host}:{port}: ..." unless
/// its text names it already); a failed TLS handshake is "TLS handshake with
/// {host}:{port} failed: {}", so a peer that does not speak TLS reads as one.
Result<Handshake> handshake(const Options& options, const Settings& settings);

/// "nimbo-sl-wis2-" and the UTC time as "%Y%m%d%H%M%S%f": 37 characters.
std::string client_id(sl_nexrad::s3::Instant now);

/// Whether `name` is usable as a TLS server name: an IPv4 address in dotted
/// form, or a DNS name; else the reason.
std::optional<std::string> server_name_fault(std::string_view name);

}  // namespace sl_wis2
