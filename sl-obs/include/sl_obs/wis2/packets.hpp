#pragma once
// MQTT 3.1.1 control packets: the few the subscriber sends, built byte for
// byte, and the splitting of received bytes into the packets it tells apart.
// No state and no input or output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sl_nexrad/error.hpp"

namespace sl_obs::wis2 {

using sl_nexrad::s3::Result;

/// CONNACK: the broker's answer to CONNECT.
struct Connack {
  bool session_present = false;
  std::uint8_t return_code = 0;
  bool operator==(const Connack&) const = default;
};
/// SUBACK: one return code per topic filter, in the order of the SUBSCRIBE.
struct Suback {
  std::uint16_t packet_id = 0;
  std::vector<std::uint8_t> codes;
  bool operator==(const Suback&) const = default;
};
/// PUBLISH: a message on a topic; `packet_id` is present exactly when qos != 0.
struct Publish {
  std::string topic;    ///< UTF-8, invalid sequences replaced by U+FFFD
  std::string payload;  ///< bytes, possibly empty
  std::optional<std::uint16_t> packet_id;
  std::uint8_t qos = 0;  ///< 0 to 3
  bool operator==(const Publish&) const = default;
};
/// PINGRESP: the answer to a keep-alive ping.
struct PingResp {
  bool operator==(const PingResp&) const = default;
};
/// Any other packet type, kept as its number only.
struct Other {
  std::uint8_t packet_type = 0;
  bool operator==(const Other&) const = default;
};

/// One received packet.
using Packet = std::variant<Connack, Suback, Publish, PingResp, Other>;

/// PINGREQ, sent as it stands.
inline constexpr std::string_view kPingreq{"\xC0\x00", 2};
/// DISCONNECT, sent as it stands.
inline constexpr std::string_view kDisconnect{"\xE0\x00", 2};

/// The largest remaining length a received packet may state. A peer cannot
/// make the receive buffer grow past it by announcing a longer packet.
inline constexpr std::size_t kMaxRemainingLength = 16'777'216;

/// Appends `length` in the variable-length encoding: 7 bits a byte, least
/// significant group first, bit 7 set on every byte but the last.
void append_remaining_length(std::string& out, std::size_t length);

/// CONNECT (protocol level 4, clean session, keep-alive 60 s) for the client
/// identifier, presenting `credential` as both user name and password.
std::string connect_packet(std::string_view client_id, std::string_view credential);

/// SUBSCRIBE with packet identifier 1, requesting QoS 1 for every filter.
std::string subscribe_packet(std::span<const std::string> filters);

/// PUBACK for the packet identifier: 40 02 and the identifier.
std::string puback_packet(std::uint16_t packet_id);

/// The complete packets at the front of a receive buffer.
struct Parsed {
  std::vector<Packet> packets;
  std::size_t consumed = 0;  ///< bytes they occupy from the front
};

/// Splits the complete packets off the front of `buffer`, in order; an
/// incomplete packet at the end is left for a later call. A malformed packet
/// fails the whole call with its text (nothing counts as consumed), and so
/// does a remaining length of more than four bytes or above
/// kMaxRemainingLength, as soon as its length bytes are there.
Result<Parsed> parse_packets(std::string_view buffer);

}  // namespace sl_obs::wis2
