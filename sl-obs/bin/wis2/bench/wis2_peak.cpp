// The inputs and the in-process runs that bench/peak_memory.sh measures
// with /usr/bin/time: the hostile BUFR messages for `dump`, and `subscribe`
// against the scripted TLS MQTT peer (the shipped program trusts only the
// embedded web roots, so the peer's test CA needs the in-process command).
//
//   wis2_peak inputs DIR           writes DIR/flags.bufr and DIR/texts.bufr
//                                  (for `dump`) and DIR/synops.bufr (for
//                                  `table`: 1,060 bytes, 3,276,750 rows)
//   wis2_peak subscribe N BYTES SECONDS DIR
//                                  N PUBLISH whose "id" holds BYTES letters
//                                  (0: the 13-byte packet "{}"), listened to
//                                  for SECONDS, archived under DIR; prints
//                                  the record's size and entries
//                                  (the peer's script, N packets, is held in
//                                  the same process and counts in its peak)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.hpp"
#include "sl_obs/wis2/packets.hpp"
#include "sl_testing/bufr_hostile.hpp"
#include "sl_testing/mqtt_peer.hpp"
#include "sl_testing/support.hpp"

namespace {

std::string publish_packet(const std::string& topic, const std::string& payload) {
  std::string body;
  body.push_back(static_cast<char>(topic.size() >> 8));
  body.push_back(static_cast<char>(topic.size() & 0xFF));
  body += topic;
  body += payload;
  std::string packet(1, '\x30');
  sl_obs::wis2::append_remaining_length(packet, body.size());
  return packet + body;
}

int inputs(const std::string& dir) {
  sl_testing::spit(std::filesystem::path(dir) / "flags.bufr",
                   sl_testing::bufr::hostile_flags_message());
  sl_testing::spit(std::filesystem::path(dir) / "texts.bufr",
                   sl_testing::bufr::hostile_texts_message());
  sl_testing::spit(std::filesystem::path(dir) / "synops.bufr",
                   sl_testing::bufr::hostile_synops_payload());
  return 0;
}

int subscribe(std::uint64_t count, std::uint64_t id_bytes, std::uint64_t seconds,
              const std::string& dir) {
  sl_testing::TestCa ca;
  sl_testing::MqttScript script;
  // "a/b/c/d" and "{}": 13 bytes a packet; records of about 1 MB.
  const std::string payload =
      id_bytes == 0 ? std::string("{}") : "{\"id\": \"" + std::string(id_bytes, 'i') + "\"}";
  const std::string packet = publish_packet("a/b/c/d", payload);
  std::string record;
  for (std::uint64_t i = 0; i < count; ++i) {
    record += packet;
    if (record.size() >= (1u << 20)) script.after.push_back(std::move(record)), record.clear();
  }
  if (!record.empty()) script.after.push_back(std::move(record));
  // The peer holds the connection: listening ends at the deadline with
  // every packet read.
  script.end = sl_testing::MqttScript::End::Hold;
  sl_testing::MqttPeer peer(ca.issue_server(), std::move(script));

  sl_testing::clear_proxy_env();
  sl_wis2::Settings s;
  s.broker_host = "broker.invalid";
  s.credential = "mulberry";
  s.roots_pem = ca.cert_pem();
  s.agent.trust_roots_pem = ca.cert_pem();
  sl_wis2::Options o;
  o.broker = peer.address();
  o.out = dir;
  o.seconds = seconds;
  auto text = sl_wis2::cmd_subscribe(o, s);
  if (!text) {
    std::fprintf(stderr, "subscribe: %s\n", text.error().message.c_str());
    return 1;
  }
  std::size_t entries = 0;
  for (std::size_t at = text->find("\"message_path\""); at != std::string::npos;
       at = text->find("\"message_path\"", at + 1)) {
    ++entries;
  }
  std::printf("record.json %zu bytes, %zu entries\n", text->size(), entries);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "inputs" && argc == 3) return inputs(argv[2]);
  if (mode == "subscribe" && argc == 6) {
    return subscribe(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                     std::strtoull(argv[4], nullptr, 10), argv[5]);
  }
  std::fprintf(stderr, "usage: wis2_peak inputs DIR | subscribe N BYTES SECONDS DIR\n");
  return 2;
}
