// sl_wis2 subscribe: over a real mosquitto with payloads served over TLS,
// and over the scripted peer for batches, faults and the payload rules.

#include "subscribe.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "broker.hpp"
#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_obs/wis2/packets.hpp"
#include "sl_testing/http_server.hpp"
#include "sl_testing/mosquitto.hpp"
#include "sl_testing/mqtt_peer.hpp"
#include "sl_testing/support.hpp"
#include "sl_testing/tls_raw_server.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using namespace std::chrono_literals;
using sl_testing::MqttScript;

const std::string kSynopTopic =
    "cache/a/wis2/xy-met/data/core/weather/surface-based-observations/synop";

sl_wis2::Settings subscriber_trusting(const sl_testing::TestCa& ca) {
  sl_testing::clear_proxy_env();
  sl_wis2::Settings s;
  s.broker_host = "broker.invalid";
  s.credential = "mulberry";
  s.roots_pem = ca.cert_pem();
  s.answer_wait = 5s;
  s.agent.trust_roots_pem = ca.cert_pem();
  return s;
}

sl_wis2::Options listening(const std::string& broker, const fs::path& out, std::uint64_t seconds) {
  sl_wis2::Options o;
  o.broker = broker;
  o.out = out.string();
  o.seconds = seconds;
  return o;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha512(std::string_view bytes) {
  unsigned char md[64];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha512(), nullptr);
  return std::string(reinterpret_cast<char*>(md), size);
}

json sample_notification(const std::string& name) {
  return json::parse(sl_testing::slurp(sl_testing::sample("wis2/" + name)));
}

void publish(const sl_testing::Mosquitto& broker, const sl_testing::TempDir& tmp,
             const std::string& topic, const std::string& payload, int qos, bool retain = false) {
  const fs::path file = tmp / "publish.bin";
  sl_testing::spit(file, payload);
  std::vector<std::string> args{"/usr/bin/mosquitto_pub",
                                "-h",
                                "127.0.0.1",
                                "-p",
                                std::to_string(broker.port()),
                                "--cafile",
                                broker.ca_file().string(),
                                "-u",
                                "mulberry",
                                "-P",
                                "mulberry",
                                "-t",
                                topic,
                                "-q",
                                std::to_string(qos),
                                "-f",
                                file.string()};
  if (retain) args.push_back("-r");
  const sl_testing::RunResult r = sl_testing::run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A PUBLISH as a broker sends it.
std::string publish_packet(const std::string& topic, const std::string& payload, int qos = 0,
                           std::uint16_t id = 1) {
  std::string body;
  body.push_back(static_cast<char>(topic.size() >> 8));
  body.push_back(static_cast<char>(topic.size() & 0xFF));
  body += topic;
  if (qos != 0) {
    body.push_back(static_cast<char>(id >> 8));
    body.push_back(static_cast<char>(id & 0xFF));
  }
  body += payload;
  std::string packet(1, static_cast<char>(0x30 | (qos << 1)));
  sl_obs::wis2::append_remaining_length(packet, body.size());
  return packet + body;
}

std::string linked(const std::string& id, const std::string& href,
                   const std::string& data_id = "d") {
  json n = {{"id", id},
            {"properties", {{"data_id", data_id}, {"pubtime", "2024-05-20T12:00:00Z"}}},
            {"links", json::array({{{"rel", "canonical"}, {"href", href}}})}};
  return n.dump();
}

TEST(Wis2Subscribe, RealNotificationsOverMosquitto) {
  sl_testing::TestCa ca;
  sl_testing::Mosquitto broker(ca);
  ASSERT_NE(broker.port(), 0);
  sl_testing::HttpServer server(ca.issue_server());
  const std::string bufr = sl_testing::slurp(sl_testing::sample("bufr/syno_1.bufr"));
  server.route("/data/synop.bufr4", 200, bufr);
  server.route("/data/feature.bufr4", 200, bufr);
  server.start();
  sl_testing::TempDir tmp;

  json made = sample_notification("notification-synop.json");
  const std::string own_value = made["properties"]["integrity"]["value"];
  made["links"][0]["href"] = server.url("/data/synop.bufr4");
  made["properties"]["integrity"]["value"] = base64(sha512(bufr));
  json own = made;
  own["properties"]["integrity"]["value"] = own_value;
  json feature = sample_notification("notification-feature.json");
  feature["links"][0]["href"] = server.url("/data/feature.bufr4");

  const fs::path out = tmp / "archive";
  auto run = std::async(std::launch::async, [&] {
    return sl_wis2::cmd_subscribe(listening(broker.address(), out, 3), subscriber_trusting(ca));
  });
  ASSERT_TRUE(broker.wait_for_log("Sending SUBACK to nimbo-sl-wis2-", 5s)) << broker.log();
  publish(broker, tmp, kSynopTopic, made.dump(), 1);
  publish(broker, tmp, kSynopTopic, own.dump(), 1);
  publish(broker, tmp, "cache/a/wis2/ca-eccc/data/core/weather/surface-based-observations",
          feature.dump(), 0);
  auto text = run.get();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, sl_testing::slurp(out / "record.json"));
  const auto record = nlohmann::ordered_json::parse(*text);

  EXPECT_EQ(record["status"], "READY");
  EXPECT_EQ(record["disconnected"], nullptr);
  const auto& c = record["coverage"];
  EXPECT_EQ(c["messages"], 3);
  EXPECT_EQ(c["payloads_downloaded"], 3);
  EXPECT_EQ(c["payloads_bytes"], 3 * bufr.size());
  EXPECT_EQ(c["integrity_verified"], 1);
  EXPECT_EQ(c["integrity_failed"], 1);
  EXPECT_EQ(c["integrity_unchecked"], 1);
  EXPECT_EQ(c["messages_by_centre"], json({{"ca-eccc", 1}, {"xy-met", 2}}));
  EXPECT_EQ(c["messages_by_topic_suffix"], json({{"", 1}, {"synop", 2}}));
  EXPECT_EQ(c["payload_types"], json({{"application/bufr", 3}}));
  // The synop example has no report time: transport delays only.
  EXPECT_EQ(record["publication_delay_s"]["count"], 0);
  EXPECT_EQ(record["transport_delay_s"]["count"], 2);
  EXPECT_EQ(record["latency_behind_real_time_s"], nullptr);

  const auto& n = record["notifications"];
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0]["integrity_verified"], true);
  EXPECT_EQ(n[1]["integrity_verified"], false);
  EXPECT_EQ(n[2]["integrity_verified"], nullptr);
  EXPECT_EQ(n[0]["payload_sha256"], sl_nexrad::s3::hex_sha256(bufr));
  EXPECT_EQ(n[0]["centre"], "xy-met");
  EXPECT_EQ(n[0]["topic_suffix"], "synop");
  EXPECT_EQ(n[0]["datetime"], nullptr);
  EXPECT_GT(n[0]["transport_delay_s"].get<std::int64_t>(), 0);
  // A pubtime with a fraction reads no delays but keeps its text.
  EXPECT_EQ(n[2]["pubtime"], "2022-03-20T04:50:18.314854383Z");
  EXPECT_EQ(n[2]["publication_delay_s"], nullptr);
  EXPECT_EQ(n[2]["transport_delay_s"], nullptr);
  EXPECT_EQ(n[2]["integrity_value"], "A2KNxvks...S8qfSCw==");
  std::vector<std::string> keys;
  for (const auto& [key, value] : n[0].items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), 20u);

  const std::string stamp = n[0]["message_path"].get<std::string>();
  const std::string message_file = fs::path(stamp).filename().string();
  EXPECT_EQ(message_file.size(), 24 + 1 + 43 + 5);  // <stamp>-<id>.json
  EXPECT_EQ(sl_testing::slurp(stamp), made.dump());
  EXPECT_EQ(sl_testing::slurp(n[0]["payload_path"].get<std::string>()), bufr);
  EXPECT_EQ(fs::path(n[0]["payload_path"].get<std::string>()).filename().string(),
            message_file.substr(0, 24) + "-synop.bufr4");
  // QoS 1 deliveries are acknowledged, the QoS 0 one is not.
  EXPECT_EQ(occurrences(broker.log(), "Received PUBACK from nimbo-sl-wis2-"), 2u) << broker.log();
}

// A real TEMP bulletin from notification to table: the archive subscribe
// leaves is what table reads, and every row carries the notification's
// pubtime, the receipt time of the archive's record and the revision of the
// payload's digest.
TEST(Wis2Subscribe, ArchivedTempBulletinBecomesTheTable) {
  sl_testing::TestCa ca;
  sl_testing::Mosquitto broker(ca);
  ASSERT_NE(broker.port(), 0);
  sl_testing::HttpServer server(ca.issue_server());
  const std::string bufr = sl_testing::slurp(sl_testing::sample("bufr/IUSK73_AMMC_182300.bufr"));
  server.route("/data/IUSK73_AMMC_182300.bufr", 200, bufr);
  server.start();
  sl_testing::TempDir tmp;

  json made = sample_notification("notification-synop.json");
  const std::string pubtime = "2016-02-18T23:40:00Z";
  made["properties"]["pubtime"] = pubtime;
  made["links"][0]["href"] = server.url("/data/IUSK73_AMMC_182300.bufr");
  made["links"][0]["length"] = bufr.size();
  made["properties"]["integrity"]["value"] = base64(sha512(bufr));

  const fs::path archive = tmp / "archive";
  auto run = std::async(std::launch::async, [&] {
    return sl_wis2::cmd_subscribe(listening(broker.address(), archive, 3), subscriber_trusting(ca));
  });
  ASSERT_TRUE(broker.wait_for_log("Sending SUBACK to nimbo-sl-wis2-", 5s)) << broker.log();
  publish(broker, tmp, kSynopTopic, made.dump(), 1);
  auto text = run.get();
  ASSERT_TRUE(text) << text.error().message;
  const json record = json::parse(sl_testing::slurp(archive / "record.json"));
  ASSERT_EQ(record["notifications"].size(), 1u) << *text;
  const json& n = record["notifications"][0];
  EXPECT_EQ(n["pubtime"], pubtime);
  EXPECT_EQ(n["integrity_verified"], true);
  ASSERT_EQ(n["download_error"], nullptr);
  const std::string digest = sl_nexrad::s3::hex_sha256(bufr);
  EXPECT_EQ(n["payload_sha256"], digest);
  ASSERT_TRUE(n["received"].is_string()) << n;
  const std::string received = n["received"];
  ASSERT_EQ(received.size(), 19u) << received;  // YYYY-MM-DDTHH:MM:SS

  sl_wis2::Options o;
  o.archive = archive.string();
  o.out = (tmp / "table" / "t.csv").string();
  auto table = sl_wis2::cmd_table(o);
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(*table, sl_testing::slurp(tmp / "table" / "t.json"));
  const json r = json::parse(*table);
  EXPECT_EQ(r["status"], "READY");
  EXPECT_EQ(r["payloads"], 1);
  EXPECT_EQ(r["payloads_decoded"], 1);
  EXPECT_EQ(r["payloads_by_kind"], json({{"Temp", 1}}));
  EXPECT_EQ(r["rows_by_centre"], json({{"xy-met", 255}}));
  ASSERT_EQ(r["records"].size(), 1u);
  EXPECT_EQ(r["records"][0]["sha256"], digest);
  EXPECT_EQ(r["records"][0]["path"], n["payload_path"]);

  const std::string csv = sl_testing::slurp(tmp / "table" / "t.csv");
  std::vector<std::string> lines;
  for (std::size_t start = 0, lf; start < csv.size(); start = lf + 1) {
    lf = csv.find('\n', start);
    ASSERT_NE(lf, std::string::npos) << "the table ends without a line feed";
    lines.push_back(csv.substr(start, lf - start));
  }
  ASSERT_GE(lines.size(), 2u) << csv;
  EXPECT_EQ(lines.size() - 1, r["rows"].get<std::size_t>());
  const std::vector<std::string> header = sl_testing::csv_fields(lines[0]);
  auto column = [&](std::string_view name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const std::size_t published_at = column("published_time");
  const std::size_t received_at = column("received_time");
  const std::size_t revision_at = column("revision");
  ASSERT_LT(published_at, header.size()) << lines[0];
  ASSERT_LT(received_at, header.size()) << lines[0];
  ASSERT_LT(revision_at, header.size()) << lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> c = sl_testing::csv_fields(lines[i]);
    ASSERT_EQ(c.size(), header.size()) << lines[i];
    EXPECT_EQ(c[published_at], pubtime) << lines[i];
    EXPECT_EQ(c[received_at], received + "Z") << lines[i];
    EXPECT_EQ(c[revision_at], digest.substr(0, 12)) << lines[i];
  }
}

TEST(Wis2Subscribe, QosOneBeyondTheInFlightWindowAndRetainedMessages) {
  sl_testing::TestCa ca;
  sl_testing::Mosquitto broker(ca);
  ASSERT_NE(broker.port(), 0);
  sl_testing::TempDir tmp;
  // Retained on their own topics before the run: they follow the SUBACK.
  publish(broker, tmp, "cache/a/wis2/r1/x", "{\"id\": \"r1\"}", 1, true);
  publish(broker, tmp, "cache/a/wis2/r2/x", "{\"id\": \"r2\"}", 1, true);
  const fs::path out = tmp / "archive";
  sl_wis2::Options o = listening(broker.address(), out, 4);
  o.topics = std::vector<std::string>{"cache/#"};
  auto run = std::async(std::launch::async,
                        [&] { return sl_wis2::cmd_subscribe(o, subscriber_trusting(ca)); });
  ASSERT_TRUE(broker.wait_for_log("Sending SUBACK to nimbo-sl-wis2-", 5s)) << broker.log();
  // mosquitto_pub -l sends one message per line of its input.
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "{\"id\": \"m" + std::to_string(i) + "\"}\n";
  sl_testing::spit(tmp / "lines", lines);
  const sl_testing::RunResult r =
      sl_testing::run({"/bin/sh", "-c",
                       "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                           " --cafile " + broker.ca_file().string() +
                           " -u mulberry -P mulberry -t cache/a/wis2/bulk/x -q 1 -l < " +
                           (tmp / "lines").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto text = run.get();
  ASSERT_TRUE(text) << text.error().message;
  const json record = json::parse(*text);
  EXPECT_EQ(record["coverage"]["messages"], 32);
  EXPECT_EQ(record["coverage"]["messages_by_centre"], json({{"bulk", 30}, {"r1", 1}, {"r2", 1}}));
  EXPECT_EQ(sl_testing::names_in(out / "messages" / "bulk").size(), 30u);
  EXPECT_EQ(occurrences(broker.log(), "Received PUBACK from nimbo-sl-wis2-"), 32u);
}

TEST(Wis2Subscribe, EndsOfListening) {
  sl_testing::TestCa ca;
  sl_testing::TempDir tmp;
  {
    sl_testing::Mosquitto broker(ca);
    ASSERT_NE(broker.port(), 0);
    auto text = sl_wis2::cmd_subscribe(listening(broker.address(), tmp / "empty", 1),
                                       subscriber_trusting(ca));
    ASSERT_TRUE(text) << text.error().message;
    const json record = json::parse(*text);
    EXPECT_EQ(record["status"], "EMPTY");
    EXPECT_EQ(record["coverage"]["messages"], 0);
    EXPECT_EQ(record["coverage"]["messages_by_centre"], json::object());
    EXPECT_EQ(record["transport_delay_s"],
              json({{"count", 0}, {"min_s", nullptr}, {"median_s", nullptr}, {"max_s", nullptr}}));
    EXPECT_EQ(record["messages_per_minute"], 0.0);
    EXPECT_TRUE(record["messages_per_minute"].is_number_float());
    EXPECT_EQ(record["notifications"], json::array());
    EXPECT_GE(record["listened_s"].get<double>(), 1.0);
    EXPECT_TRUE(sl_testing::names_in(tmp / "empty" / "messages").empty());
    EXPECT_TRUE(sl_testing::names_in(tmp / "empty" / "payloads").empty());
    EXPECT_TRUE(broker.wait_for_log("Received DISCONNECT from nimbo-sl-wis2-", 2s));
  }
  struct Case {
    bool kill;
    std::string disconnected;
  };
  for (const Case& c : {Case{false, "the broker closed the connection"},
                        Case{true, "read: unexpected eof while reading"}}) {
    sl_testing::Mosquitto broker(ca);
    ASSERT_NE(broker.port(), 0);
    const fs::path out = tmp / (c.kill ? "killed" : "terminated");
    auto run = std::async(std::launch::async, [&] {
      return sl_wis2::cmd_subscribe(listening(broker.address(), out, 30), subscriber_trusting(ca));
    });
    ASSERT_TRUE(broker.wait_for_log("Sending SUBACK to nimbo-sl-wis2-", 5s));
    if (c.kill)
      broker.kill();
    else
      broker.terminate();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    auto text = run.get();
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(json::parse(*text)["disconnected"], c.disconnected);
    EXPECT_TRUE(fs::exists(out / "record.json"));
  }
}

TEST(Wis2Subscribe, KeepAlivePingsWhileListening) {
  sl_testing::TestCa ca;
  sl_testing::Mosquitto broker(ca);
  ASSERT_NE(broker.port(), 0);
  sl_testing::TempDir tmp;
  sl_wis2::Settings s = subscriber_trusting(ca);
  s.keep_alive = 1s;
  auto text = sl_wis2::cmd_subscribe(listening(broker.address(), tmp / "a", 3), s);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_GE(occurrences(broker.log(), "Received PINGREQ from nimbo-sl-wis2-"), 2u) << broker.log();
}

// The scripted peer: one batch after the SUBACK, then the given end.
//
// A run that is to see every message of its batch ends when the peer closes
// after it, not at a deadline: whatever the machine's load, every message is
// read and every download made before the run ends. This is only the bound
// for a peer that never closes.
constexpr std::uint64_t kUntilTheBrokerCloses = 120;

struct PeerRun {
  std::unique_ptr<sl_testing::TempDir> tmp = std::make_unique<sl_testing::TempDir>();
  json record;
  std::string received;
};

PeerRun run_peer(const sl_testing::TestCa& ca, std::vector<std::string> records,
                 MqttScript::End end, std::uint64_t seconds, sl_wis2::Options extra = {},
                 std::string suback_record = std::string("\x90\x03\x00\x01\x01", 5)) {
  MqttScript script;
  script.on_subscribe = std::move(suback_record);
  script.after = std::move(records);
  script.end = end;
  sl_testing::MqttPeer peer(ca.issue_server(), script);
  PeerRun r;
  sl_wis2::Options o = extra;
  o.broker = peer.address();
  o.out = (*r.tmp / "archive").string();
  o.seconds = seconds;
  auto text = sl_wis2::cmd_subscribe(o, subscriber_trusting(ca));
  EXPECT_TRUE(text) << text.error().message;
  if (text) r.record = json::parse(*text);
  // The peer reads on its own thread: wait (bounded) for the DISCONNECT,
  // which only a peer that held the connection gets.
  const auto until = std::chrono::steady_clock::now() + 2s;
  r.received = peer.received();
  while (end == MqttScript::End::Hold && !r.received.ends_with(sl_obs::wis2::kDisconnect) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    r.received = peer.received();
  }
  return r;
}

TEST(Wis2Subscribe, BatchesAndFaultsFromTheScriptedPeer) {
  sl_testing::TestCa ca;
  // Two PUBLISH in the SUBACK's own record and three in one later record,
  // then a packet whose length runs past four bytes.
  const std::string t = "cache/a/wis2/c/d/e/f/g/s";
  const std::string suback = std::string("\x90\x03\x00\x01\x01", 5) + publish_packet(t, "1", 1, 7) +
                             publish_packet(t, "x");
  PeerRun bad = run_peer(
      ca,
      {publish_packet(t, "[]", 1, 8) + publish_packet(t, "{}") + publish_packet(t, "\"s\"", 1, 9),
       std::string("\x30\xFF\xFF\xFF\xFF", 5)},
      MqttScript::End::Hold, 10, {}, suback);
  EXPECT_EQ(bad.record["disconnected"], "MQTT remaining length runs past four bytes");
  EXPECT_EQ(bad.record["coverage"]["messages"], 5);
  EXPECT_EQ(bad.record["coverage"]["messages_not_json"], 1);
  EXPECT_EQ(bad.record["coverage"]["messages_without_canonical_link"], 4);
  EXPECT_EQ(bad.record["coverage"]["messages_by_topic_suffix"], json({{"s", 5}}));
  EXPECT_EQ(sl_testing::names_in(*bad.tmp / "archive" / "messages" / "c").size(), 5u);
  // PUBACKs for 7, 8 and 9, in order, after the CONNECT and SUBSCRIBE.
  EXPECT_NE(bad.received.find(std::string("\x40\x02\x00\x07", 4)), std::string::npos);
  EXPECT_LT(bad.received.find(std::string("\x40\x02\x00\x08", 4)),
            bad.received.find(std::string("\x40\x02\x00\x09", 4)));

  // A reset throws away what the client had not read yet.
  // A --seconds past the clock's range is capped, not refused.
  PeerRun reset = run_peer(ca, {publish_packet(t, "{}")}, MqttScript::End::Reset,
                           std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(reset.record["disconnected"], "read: Connection reset by peer (os error 104)");
  EXPECT_TRUE(fs::exists(*reset.tmp / "archive" / "record.json"));
}

TEST(Wis2Subscribe, NotificationFilesAndCentres) {
  sl_testing::TestCa ca;
  const std::string deep = "/d/e/f/g/h";
  PeerRun r = run_peer(
      ca,
      {publish_packet("a/b/c", "{\"id\": \"a/b c\"}") +
       publish_packet("a/b/c/" + std::string(300, 'x') + deep, "{\"id\": \"\"}") +
       publish_packet("a/b/c/./d", "{\"id\": \"" + std::string(200, 'q') + "\"}") +
       publish_packet("a/b/c/ /d", "7") +
       publish_packet(
           "a/b/c/ok/d",
           "{\"properties\": {\"datetime\": \"2024-05-20T12:00:00Z/2024-05-20T13:00:00Z\","
           " \"pubtime\": \"2024-05-20T12:00:05Z\"}}") +
       publish_packet("a/b/c/ok/d",
                      "{\"properties\": {\"datetime\": null, \"start_datetime\": "
                      "\"2024-05-20T12:00:00Z\", \"pubtime\": \"2024-05-20T12:00:09Z\"}}") +
       publish_packet("a/b/c/ok/d", std::string(127, '[') + std::string(127, ']')) +
       publish_packet("a/b/c/ok/d", std::string(128, '[') + std::string(128, ']')) +
       publish_packet("a/b/c/ok/d", "\xEF\xBB\xBF{}")},
      MqttScript::End::CloseNotify, kUntilTheBrokerCloses);
  const json& n = r.record["notifications"];
  ASSERT_EQ(n.size(), 7u);
  auto file = [](const json& entry) {
    return fs::path(entry["message_path"].get<std::string>()).filename().string().substr(25);
  };
  EXPECT_EQ(file(n[0]), "a_b_c.json");
  EXPECT_EQ(n[0]["centre"], "unknown");
  EXPECT_EQ(file(n[1]), "unnamed.json");
  EXPECT_EQ(n[1]["centre"], "unknown");
  EXPECT_EQ(n[1]["message_id"], "");
  EXPECT_EQ(file(n[2]), std::string(180, 'q') + ".json");
  EXPECT_EQ(n[2]["message_id"], std::string(200, 'q'));
  EXPECT_EQ(file(n[3]), "noid.json");
  EXPECT_EQ(n[3]["centre"], "unknown");
  EXPECT_EQ(n[4]["centre"], "ok");
  EXPECT_EQ(n[4]["publication_delay_s"], 5);
  EXPECT_EQ(n[5]["publication_delay_s"], nullptr);
  EXPECT_EQ(n[5]["datetime"], nullptr);
  EXPECT_EQ(r.record["coverage"]["messages_not_json"], 2);
  EXPECT_EQ(r.record["coverage"]["messages_by_centre"], json({{"ok", 5}, {"unknown", 4}}));
  EXPECT_EQ(r.record["publication_delay_s"]["count"], 1);
  EXPECT_EQ(r.record["transport_delay_s"]["count"], 2);
  EXPECT_EQ(sl_testing::names_in(*r.tmp / "archive" / "messages"),
            (std::set<std::string>{"ok", "unknown"}));
}

TEST(Wis2Subscribe, PayloadRules) {
  sl_testing::TestCa ca;
  sl_testing::HttpServer server(ca.issue_server());
  server.route("/p/a.bufr", 200, "AAAA");
  server.route("/p/dir/", 200, "BBBB");
  // The client removes dot segments: "/p/x/.." asks for "/p/".
  server.route("/p/", 200, "CCCC");
  server.route("/p/old", 304, "");
  server.route("/p/huge", 200, std::string(sl_wis2::kPayloadLimit + 1, 'h'));
  server.start();
  const std::string t = "a/b/c/ctr/d";
  const std::string secret = "https://user:secret@127.0.0.1:" + std::to_string(server.port());
  {
    PeerRun r = run_peer(ca,
                         {publish_packet(t, linked("1", server.url("/p/missing"))) +
                          publish_packet(t, linked("2", server.url("/p/a.bufr"))) +
                          publish_packet(t, linked("3", server.url("/p/a.bufr"))) +
                          publish_packet(t, "{\"id\": \"nolink\"}")},
                         MqttScript::End::CloseNotify, kUntilTheBrokerCloses, [] {
                           sl_wis2::Options o;
                           o.max_downloads = 2;
                           return o;
                         }());
    const json& c = r.record["coverage"];
    EXPECT_EQ(c["download_failures"], 1);
    EXPECT_EQ(c["payloads_downloaded"], 1);
    EXPECT_EQ(c["downloads_skipped"], 1);
    EXPECT_EQ(r.record["notifications"][0]["download_error"],
              "GET " + server.url("/p/missing") + ": http status: 404");
  }
  {
    PeerRun r = run_peer(ca,
                         {publish_packet(t, linked("1", server.url("/p/dir/"))) +
                          publish_packet(t, linked("2", server.url("/p/x/.."), "the-data")) +
                          publish_packet(t, linked("3", server.url("/p/x/.."), "")) +
                          publish_packet(t, linked("4", server.url("/p/old"))) +
                          publish_packet(t, linked("5", server.url("/p/huge"))) +
                          publish_packet(t, linked("6", secret + "/p/a.bufr"))},
                         MqttScript::End::CloseNotify, kUntilTheBrokerCloses);
    const json& n = r.record["notifications"];
    ASSERT_EQ(n.size(), 6u);
    auto payload = [](const json& entry) {
      return entry["payload_path"].is_null() ? std::string("(none)")
                                             : fs::path(entry["payload_path"].get<std::string>())
                                                   .filename()
                                                   .string()
                                                   .substr(25);
    };
    EXPECT_EQ(payload(n[0]), "dir");
    EXPECT_EQ(payload(n[1]), "the-data");
    EXPECT_EQ(payload(n[2]), "unnamed");
    EXPECT_EQ(n[3]["download_error"], "GET " + server.url("/p/old") + " answered HTTP 304");
    EXPECT_TRUE(n[4]["download_error"].get<std::string>().starts_with("reading " +
                                                                      server.url("/p/huge") + ": "))
        << n[4]["download_error"];
    // No password in the record or in a file name.
    EXPECT_EQ(n[5]["canonical_href"], server.url("/p/a.bufr"));
    EXPECT_EQ(payload(n[5]), "a.bufr") << n[5];
    EXPECT_EQ(sl_testing::slurp(n[5]["payload_path"].get<std::string>()), "AAAA");
    EXPECT_EQ(r.record.dump().find("secret"), std::string::npos);
  }
  {
    sl_wis2::Options o;
    o.no_download = true;
    PeerRun r = run_peer(
        ca, {publish_packet(t, linked("1", server.url("/p/a.bufr"))) + publish_packet(t, "{}")},
        MqttScript::End::CloseNotify, kUntilTheBrokerCloses, o);
    EXPECT_EQ(r.record["coverage"]["downloads_skipped"], 1);
    EXPECT_EQ(server.requests().size(), 8u);  // none from this run
  }
}

// Only an https link with a body is a payload: any other scheme is refused
// before a request, and a 2xx without a byte of body is a failed download.
TEST(Wis2Subscribe, PayloadsComeOnlyOverHttpsWithABody) {
  sl_testing::TestCa ca;
  sl_testing::HttpServer server(ca.issue_server());
  server.route("/p/none", 204, "");
  server.route("/p/empty", 200, "");
  server.start();
  sl_testing::HttpServer plain;
  plain.route("/p/a.bufr", 200, "AAAA");
  plain.start();
  struct Case {
    std::string href;
    std::string error;
  };
  const std::vector<Case> cases = {
      {plain.url("/p/a.bufr"),
       "GET " + plain.url("/p/a.bufr") + ": only https links are downloaded"},
      {"ftp://127.0.0.1/p/a.bufr", "GET ftp://127.0.0.1/p/a.bufr: only https links are downloaded"},
      {"file:///etc/hostname", "GET file:///etc/hostname: only https links are downloaded"},
      {"https:/127.0.0.1/p", "GET https:/127.0.0.1/p: only https links are downloaded"},
      {server.url("/p/none"), "GET " + server.url("/p/none") + " answered HTTP 204 with no body"},
      {server.url("/p/empty"), "GET " + server.url("/p/empty") + " answered HTTP 200 with no body"},
  };
  const std::string t = "a/b/c/ctr/d";
  std::string batch;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    batch += publish_packet(t, linked(std::to_string(i), cases[i].href));
  }
  PeerRun r = run_peer(ca, {batch}, MqttScript::End::CloseNotify, kUntilTheBrokerCloses);
  const json& n = r.record["notifications"];
  ASSERT_EQ(n.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(n[i]["download_error"], cases[i].error) << cases[i].href;
    EXPECT_EQ(n[i]["payload_path"], nullptr) << cases[i].href;
  }
  EXPECT_EQ(r.record["coverage"]["download_failures"], cases.size());
  EXPECT_EQ(r.record["coverage"]["payloads_downloaded"], 0);
  EXPECT_TRUE(sl_testing::names_in(*r.tmp / "archive" / "payloads").empty());
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(server.requests().size(), 2u);
}

// An answer whose body runs past its Content-Length (the surplus arriving
// after the stated bytes) leaves a connection that is not used again: the
// next download from that host gets its own answer on a new connection.
TEST(Wis2Subscribe, AnAnswerThatOverranItsLengthLeavesNoConnectionToReuse) {
  sl_testing::TestCa ca;
  sl_testing::TlsRawAnswer overrun{
      {sl_testing::raw_answer(200, "AAAA"), "EXTRA BYTES"}, 0ms, 100ms};
  sl_testing::TlsRawAnswer next{{sl_testing::raw_answer(200, "BBBB")}};
  sl_testing::TlsRawServer server(ca.issue_server(), {overrun, next, next});
  const std::string t = "a/b/c/ctr/d";
  PeerRun r = run_peer(ca,
                       {publish_packet(t, linked("1", server.url("/one"))) +
                        publish_packet(t, linked("2", server.url("/two")))},
                       MqttScript::End::CloseNotify, kUntilTheBrokerCloses);
  const json& n = r.record["notifications"];
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(r.record["coverage"]["payloads_downloaded"], 2) << n;
  ASSERT_TRUE(n[0]["payload_path"].is_string()) << n[0];
  ASSERT_TRUE(n[1]["payload_path"].is_string()) << n[1];
  EXPECT_EQ(sl_testing::slurp(n[0]["payload_path"].get<std::string>()), "AAAA");
  EXPECT_EQ(sl_testing::slurp(n[1]["payload_path"].get<std::string>()), "BBBB");
  EXPECT_EQ(server.connections(), 2);
}

TEST(Wis2Subscribe, DueKeepAliveGoesOutBeforeEachDownload) {
  sl_testing::TestCa ca;
  sl_testing::TlsRawAnswer late{{sl_testing::raw_answer(200, "SLOW")}, 1500ms};
  sl_testing::TlsRawServer slow(ca.issue_server(), {late});
  const std::string t = "a/b/c/ctr/d";
  MqttScript script;
  script.after = {publish_packet(t, linked("1", slow.url("/one"))) +
                  publish_packet(t, linked("2", slow.url("/two")))};
  sl_testing::MqttPeer peer(ca.issue_server(), script);
  sl_testing::TempDir tmp;
  sl_wis2::Settings s = subscriber_trusting(ca);
  s.keep_alive = 1s;
  // Listening ends (2 s) during the second download: the one PINGREQ is the
  // one sent between the two downloads of the batch.
  auto text = sl_wis2::cmd_subscribe(listening(peer.address(), tmp / "a", 2), s);
  ASSERT_TRUE(text) << text.error().message;
  const json record = json::parse(*text);
  EXPECT_EQ(record["coverage"]["payloads_downloaded"], 2);
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!peer.received().ends_with(sl_obs::wis2::kDisconnect) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(occurrences(peer.received(), sl_obs::wis2::kPingreq), 1u);
}

// A run into an archive used before: the earlier record moves aside before
// the first file is written, so while the run listens (or after it was
// killed) the archive holds no record that fails to describe its files;
// the new record is placed whole at the end.
TEST(Wis2Subscribe, AUsedArchiveHoldsNoRecordThatMissesItsFiles) {
  sl_testing::TestCa ca;
  sl_testing::TempDir tmp;
  const fs::path out = tmp / "archive";
  sl_testing::spit(out / "record.json", "{\"the\": \"earlier run\"}\n");
  const std::string t = "a/b/c/ctr/d";
  MqttScript script;
  script.after = {publish_packet(t, "{\"id\": \"one\"}")};
  sl_testing::MqttPeer peer(ca.issue_server(), script);
  auto run = std::async(std::launch::async, [&] {
    return sl_wis2::cmd_subscribe(listening(peer.address(), out, 2), subscriber_trusting(ca));
  });
  // Bounded wait for the message file of this run.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (sl_testing::names_in(out / "messages" / "ctr").empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(sl_testing::names_in(out / "messages" / "ctr").size(), 1u);
  EXPECT_FALSE(fs::exists(out / "record.json"));
  auto text = run.get();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(sl_testing::slurp(out / "record.json"), *text);
  std::vector<std::string> earlier;
  for (const std::string& name : sl_testing::names_in(out)) {
    if (name.starts_with("record-")) earlier.push_back(name);
  }
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_EQ(earlier[0].size(), 7 + 24 + 5);  // record-<stamp>.json
  EXPECT_EQ(sl_testing::slurp(out / earlier[0]), "{\"the\": \"earlier run\"}\n");
  EXPECT_EQ(sl_testing::names_in(out),
            (std::set<std::string>{"messages", "payloads", earlier[0], "record.json"}));
}

TEST(Wis2Subscribe, DelayStatistics) {
  std::vector<std::int64_t> four{5, 1, 3, 2};
  const sl_wis2::DelayStats s = sl_wis2::stats(four);
  EXPECT_EQ(s.count, 4u);
  EXPECT_EQ(s.min_s, 1);
  EXPECT_EQ(s.median_s, 3);
  EXPECT_EQ(s.max_s, 5);
  std::vector<std::int64_t> one{7};
  const sl_wis2::DelayStats single = sl_wis2::stats(one);
  EXPECT_EQ(single.min_s, 7);
  EXPECT_EQ(single.median_s, 7);
  EXPECT_EQ(single.max_s, 7);
  std::vector<std::int64_t> none;
  const sl_wis2::DelayStats empty = sl_wis2::stats(none);
  EXPECT_EQ(empty.count, 0u);
  EXPECT_FALSE(empty.min_s || empty.median_s || empty.max_s);
}

TEST(Wis2Subscribe, SetUpFailures) {
  sl_testing::TestCa ca;
  sl_testing::TempDir tmp;
  sl_wis2::Options none;
  EXPECT_EQ(sl_wis2::cmd_subscribe(none, subscriber_trusting(ca)).error().message,
            "--out DIR is required");
  sl_testing::spit(tmp / "file", "x");
  sl_wis2::Options under_file = listening("127.0.0.1:1", tmp / "file" / "dir", 1);
  EXPECT_EQ(sl_wis2::cmd_subscribe(under_file, subscriber_trusting(ca)).error().message,
            "cannot create " + (tmp / "file" / "dir").string() + ": Not a directory (os error 20)");
  // The handshake's error passes unchanged, after the directories exist;
  // the run that failed then removes the empty ones it made.
  sl_wis2::Options refused = listening("127.0.0.1:1", tmp / "a" / "b", 1);
  EXPECT_EQ(sl_wis2::cmd_subscribe(refused, subscriber_trusting(ca)).error().message,
            "connect 127.0.0.1:1: Connection refused (os error 111)");
  EXPECT_FALSE(fs::exists(tmp / "a"));
  fs::create_directory(tmp / "there");
  sl_testing::spit(tmp / "there" / "notes", "kept");
  refused.out = (tmp / "there").string();
  EXPECT_FALSE(sl_wis2::cmd_subscribe(refused, subscriber_trusting(ca)).has_value());
  EXPECT_EQ(sl_testing::slurp(tmp / "there" / "notes"), "kept");
  EXPECT_FALSE(fs::exists(tmp / "there" / "payloads"));
}

TEST(Wis2Subscribe, AFileThatCannotBeWrittenEndsTheRunNamingIt) {
  sl_testing::TestCa ca;
  sl_testing::Mosquitto broker(ca);
  ASSERT_NE(broker.port(), 0);
  sl_testing::TempDir tmp;
  publish(broker, tmp, "cache/a/wis2/r1/x", "{\"id\": \"r1\"}", 1, true);
  const fs::path out = tmp / "archive";
  sl_testing::spit(out / "messages" / "r1", "where the centre's folder goes");
  sl_wis2::Options o = listening(broker.address(), out, 10);
  o.topics = std::vector<std::string>{"cache/#"};
  auto text = sl_wis2::cmd_subscribe(o, subscriber_trusting(ca));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            (out / "messages" / "r1").string() + ": Not a directory (os error 20)");
}

}  // namespace
