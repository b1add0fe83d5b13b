/*
 * Writes and reads MQTT packets as byte strings, without any socket. The builders put a body
 * together and let packet add the type byte and the length. parse_packets takes whole packets off
 * the front of a receive buffer and reports how many bytes they used; the caller drops those bytes
 * and calls again once more data has arrived. Parsed packets hold their own copies of topic and
 * payload.
 */
#include "sl_obs/wis2/packets.hpp"

#include "sl_nexrad/error.hpp"
#include "sl_nexrad/text.hpp"

namespace sl_obs::wis2 {

namespace {

void append_u16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

// A two-byte length (the low 16 bits of the byte count) and the text.
void append_text(std::string& out, std::string_view text) {
  append_u16(out, text.size());
  out += text;
}

std::string packet(std::uint8_t first, std::string_view body) {
  std::string out(1, static_cast<char>(first));
  append_remaining_length(out, body.size());
  out += body;
  return out;
}

std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

// The caller must have checked that byte i + 1 exists.
std::uint16_t u16_at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint16_t>((byte_at(bytes, i) << 8) | byte_at(bytes, i + 1));
}

Result<Packet> publish_of(std::uint8_t first, std::string_view body) {
  if (body.size() < 2) return sl_nexrad::s3::fail("PUBLISH without a topic length");
  const std::size_t topic_length = u16_at(body, 0);
  if (topic_length + 2 > body.size()) {
    return sl_nexrad::s3::fail("PUBLISH topic runs past the packet");
  }
  Publish p;
  p.topic = sl_nexrad::text::lossy_utf8(body.substr(2, topic_length));
  // The QoS sits in bits 1 and 2 of the first byte: 0x32 gives 1. A packet id follows the topic
  // only when it is not 0; at QoS 0 those two bytes already belong to the payload.
  p.qos = static_cast<std::uint8_t>((first >> 1) & 0x03);
  std::size_t at = 2 + topic_length;
  if (p.qos != 0) {
    if (at + 2 > body.size()) {
      return sl_nexrad::s3::fail("PUBLISH at QoS > 0 without a packet id");
    }
    p.packet_id = u16_at(body, at);
    at += 2;
  }
  // What is left may be empty, which is a valid payload.
  p.payload.assign(body.substr(at));
  return Packet(std::move(p));
}

Result<Packet> packet_of(std::uint8_t first, std::string_view body) {
  const auto type = static_cast<std::uint8_t>(first >> 4);
  switch (type) {
    case 2:
      if (body.size() < 2) return sl_nexrad::s3::fail("CONNACK shorter than two bytes");
      return Packet(Connack{(byte_at(body, 0) & 0x01) != 0, byte_at(body, 1)});
    case 3:
      return publish_of(first, body);
    case 9: {
      if (body.size() < 2) return sl_nexrad::s3::fail("SUBACK shorter than two bytes");
      Suback s;
      s.packet_id = u16_at(body, 0);
      for (std::size_t i = 2; i < body.size(); ++i) s.codes.push_back(byte_at(body, i));
      return Packet(std::move(s));
    }
    case 13:
      return Packet(PingResp{});
    default:
      // Other kinds keep their type alone, so a packet of no interest is stepped over without
      // ending the parse.
      return Packet(Other{type});
  }
}

// The remaining length that starts at `at`: its value and the number of
// length bytes, or nothing while the buffer ends inside it.
struct Length {
  std::size_t value = 0;
  std::size_t bytes = 0;
};

Result<std::optional<Length>> length_at(std::string_view buffer, std::size_t at) {
  Length length;
  for (std::size_t i = 0; i < 4; ++i) {
    // Running out of buffer is not an error: the empty result tells parse_packets to wait for more
    // bytes.
    if (at + i >= buffer.size()) return std::optional<Length>();
    const std::uint8_t b = byte_at(buffer, at + i);
    // Low groups of seven bits come first: 0xC1 0x02 gives 65 + 2 x 128 = 321 in two bytes.
    length.value |= static_cast<std::size_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      length.bytes = i + 1;
      // Checked as soon as the length is known, so the caller never has to collect the body of an
      // oversized packet.
      if (length.value > kMaxRemainingLength) {
        return sl_nexrad::s3::fail("MQTT packet of " + std::to_string(length.value) +
                                   " bytes is over the " + std::to_string(kMaxRemainingLength) +
                                   "-byte limit");
      }
      return std::optional<Length>(length);
    }
  }
  return sl_nexrad::s3::fail("MQTT remaining length runs past four bytes");
}

}  // namespace

void append_remaining_length(std::string& out, std::size_t length) {
  // The loop runs once even for 0, which needs one zero byte. 321 is written as 0xC1 0x02.
  do {
    auto digit = static_cast<std::uint8_t>(length & 0x7F);
    length >>= 7;
    if (length != 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (length != 0);
}

std::string connect_packet(std::string_view client_id, std::string_view credential) {
  // The explicit size is needed because the text holds zero bytes. It carries the protocol name,
  // level 4, flags for user name, password and clean session, and a keep-alive of 60 s. The flags
  // fix the order of what follows: client id, user name, password.
  std::string body("\x00\x04MQTT\x04\xC2\x00\x3C", 10);
  append_text(body, client_id);
  append_text(body, credential);
  append_text(body, credential);
  return packet(0x10, body);
}

std::string subscribe_packet(std::span<const std::string> filters) {
  // The packet id is the constant 1, and every filter is followed by a requested QoS of 1.
  std::string body("\x00\x01", 2);
  for (const std::string& filter : filters) {
    append_text(body, filter);
    body.push_back('\x01');
  }
  return packet(0x82, body);
}

std::string puback_packet(std::uint16_t packet_id) {
  std::string out("\x40\x02", 2);
  append_u16(out, packet_id);
  return out;
}

Result<Parsed> parse_packets(std::string_view buffer) {
  Parsed parsed;
  std::size_t p = 0;
  // p never passes the buffer's end, so the subtraction cannot wrap. Two bytes are the shortest
  // possible packet.
  while (buffer.size() - p >= 2) {
    auto length = length_at(buffer, p + 1);
    if (!length) return std::unexpected(length.error());
    if (!*length) break;
    const std::size_t body_at = p + 1 + (*length)->bytes;
    if (buffer.size() - body_at < (*length)->value) break;
    auto packet = packet_of(byte_at(buffer, p), buffer.substr(body_at, (*length)->value));
    // A malformed packet fails the whole call, and the packets parsed before it are not returned.
    if (!packet) return std::unexpected(packet.error());
    parsed.packets.push_back(std::move(*packet));
    p = body_at + (*length)->value;
  }
  // 0xD0 0x00 0x30 gives one ping response and a count of 2; the lone 0x30 stays for the next
  // call.
  parsed.consumed = p;
  return parsed;
}

}  // namespace sl_obs::wis2
