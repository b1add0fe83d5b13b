// MQTT packets: the built bytes and the splitting of received bytes, as
// tables of hexadecimal byte strings.

#include "sl_obs/wis2/packets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sl_obs::wis2;

const std::string kDefaultFilter = "cache/a/wis2/+/data/core/weather/surface-based-observations/#";

// "90 03 00 01" -> the bytes; blanks are ignored.
std::string hex(std::string_view digits) {
  std::string out;
  int high = -1;
  for (char c : digits) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : c - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string remaining_length(std::size_t n) {
  std::string out;
  append_remaining_length(out, n);
  return out;
}

TEST(MqttBuild, RemainingLengthUsesSevenBitGroups) {
  EXPECT_EQ(remaining_length(0), hex("00"));
  EXPECT_EQ(remaining_length(127), hex("7F"));
  EXPECT_EQ(remaining_length(128), hex("80 01"));
  EXPECT_EQ(remaining_length(16383), hex("FF 7F"));
  EXPECT_EQ(remaining_length(16384), hex("80 80 01"));
  EXPECT_EQ(remaining_length(268435455), hex("FF FF FF 7F"));
}

TEST(MqttBuild, SubscribeForTheDefaultFilter) {
  const std::vector<std::string> filters{kDefaultFilter};
  const std::string packet = subscribe_packet(filters);
  EXPECT_EQ(packet, hex("82 42 00 01 00 3D") + kDefaultFilter + hex("01"));
  EXPECT_EQ(packet.size(), 68u);
  const std::vector<std::string> two{"a", "bc"};
  EXPECT_EQ(subscribe_packet(two), hex("82 0B 00 01 00 01 61 01 00 02 62 63 01"));
}

TEST(MqttBuild, PubackAndTheConstants) {
  EXPECT_EQ(puback_packet(258), hex("40 02 01 02"));
  EXPECT_EQ(puback_packet(65535), hex("40 02 FF FF"));
  EXPECT_EQ(kPingreq, hex("C0 00"));
  EXPECT_EQ(kDisconnect, hex("E0 00"));
}

TEST(MqttBuild, ConnectWithAThirtySevenCharacterClientId) {
  const std::string id = "nimbo-sl-wis2-20240102030405123456789";
  ASSERT_EQ(id.size(), 37u);
  const std::string packet = connect_packet(id, "mulberry");
  EXPECT_EQ(packet.size(), 71u);
  EXPECT_EQ(packet, hex("10 45 00 04 4D 51 54 54 04 C2 00 3C 00 25") + id + hex("00 08") +
                        "mulberry" + hex("00 08") + "mulberry");
  // A long credential moves the remaining length to two bytes.
  const std::string credential(100, 'k');
  const std::string longer = connect_packet("c", credential);
  EXPECT_EQ(longer.substr(0, 3), hex("10") + remaining_length(10 + 3 + 2 * 102));
  EXPECT_EQ(longer.size(), 3u + 10 + 3 + 2 * 102);
}

struct ParseCase {
  const char* name;
  std::string bytes;
  std::vector<Packet> packets;
  std::size_t consumed;
};

TEST(MqttParse, SplitsCompletePacketsAndLeavesTheRest) {
  const std::vector<ParseCase> cases = {
      {"empty", "", {}, 0},
      {"one byte", hex("30"), {}, 0},
      {"pingresp then a stray byte", hex("D0 00 30"), {PingResp{}}, 2},
      {"publish at QoS 0",
       hex("30 06 00 03 61 2F 62 78"),
       {Publish{"a/b", "x", std::nullopt, 0}},
       8},
      {"publish at QoS 1", hex("32 07 00 01 74 00 05 41 42"), {Publish{"t", "AB", 5, 1}}, 9},
      {"publish, DUP and RETAIN ignored, QoS 3 kept",
       hex("3F 05 00 01 74 00 09"),
       {Publish{"t", "", 9, 3}},
       7},
      {"publish with an empty payload",
       hex("30 03 00 01 74"),
       {Publish{"t", "", std::nullopt, 0}},
       5},
      {"publish topic not UTF-8",
       hex("30 04 00 02 61 FF"),
       {Publish{"a\xEF\xBF\xBD", "", {}, 0}},
       6},
      {"suback", hex("90 03 00 01 80"), {Suback{1, {128}}}, 5},
      {"suback without codes", hex("90 02 00 07"), {Suback{7, {}}}, 4},
      {"connack with session present", hex("20 02 01 05"), {Connack{true, 5}}, 4},
      {"connack with extra bytes", hex("20 03 00 00 FF"), {Connack{false, 0}}, 5},
      {"puback from the broker", hex("40 02 00 07"), {Other{4}}, 4},
      {"type 0 and 15", hex("00 00 F0 01 00"), {Other{0}, Other{15}}, 5},
      {"body not all there", hex("30 06 00 03 61 2F 62"), {}, 0},
      {"length not all there", hex("D0 00 30 80"), {PingResp{}}, 2},
      {"four length bytes, incomplete body", hex("30 FF FF FF 07 00"), {}, 0},
      {"two in a row, then part of a third",
       hex("D0 00 90 03 00 01 01 32 07"),
       {PingResp{}, Suback{1, {1}}},
       7},
      {"128-byte body",
       hex("30 80 01 00 00") + std::string(126, 'p'),
       {Publish{"", std::string(126, 'p'), std::nullopt, 0}},
       131},
  };
  for (const ParseCase& c : cases) {
    auto parsed = parse_packets(c.bytes);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
    EXPECT_EQ(parsed->packets, c.packets) << c.name;
    EXPECT_EQ(parsed->consumed, c.consumed) << c.name;
  }
}

TEST(MqttParse, MalformedPacketsFailTheWholeBuffer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {hex("20 01 00"), "CONNACK shorter than two bytes"},
      {hex("90 01 00"), "SUBACK shorter than two bytes"},
      {hex("30 01 00"), "PUBLISH without a topic length"},
      {hex("30 03 00 05 61"), "PUBLISH topic runs past the packet"},
      {hex("32 03 00 01 74"), "PUBLISH at QoS > 0 without a packet id"},
      {hex("34 04 00 01 74 00"), "PUBLISH at QoS > 0 without a packet id"},
      // The packets before the fault are dropped with it.
      {hex("30 06 00 03 61 2F 62 78 20 01 00"), "CONNACK shorter than two bytes"},
      // Lengths a peer could use to make the buffer grow without bound are
      // refused as soon as the length bytes are there.
      {hex("30 FF FF FF FF"), "MQTT remaining length runs past four bytes"},
      {hex("D0 00 30 80 80 80 80 01"), "MQTT remaining length runs past four bytes"},
      {hex("30 81 80 80 08"), "MQTT packet of 16777217 bytes is over the 16777216-byte limit"},
      {hex("30 FF FF FF 7F"), "MQTT packet of 268435455 bytes is over the 16777216-byte limit"},
  };
  for (const auto& [bytes, message] : cases) {
    auto parsed = parse_packets(bytes);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error().message, message);
  }
  // 16 MiB exactly is still a length to wait for.
  auto at_limit = parse_packets(hex("30 80 80 80 08"));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->consumed, 0u);
}

}  // namespace
