// The broker session and the probe command against a real mosquitto over
// TLS from a test CA, against a scripted peer for what mosquitto will not
// do, and the real binary, which trusts only the embedded web roots.

#include "broker.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "commands.hpp"
#include "sl_testing/json.hpp"
#include "sl_testing/mosquitto.hpp"
#include "sl_testing/mqtt_peer.hpp"
#include "sl_testing/raw_server.hpp"
#include "sl_testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using sl_testing::MqttScript;
using sl_wis2::Options;
using sl_wis2::Settings;

// Spelled out here, so a change of the command's default makes the probe test fail. In MQTT, +
// stands for exactly one topic level and # for the rest of the topic.
const std::string kDefaultFilter = "cache/a/wis2/+/data/core/weather/surface-based-observations/#";

// Settings whose trusted roots are the given CA's certificate alone. The .invalid domain is
// reserved and never resolves, so a test that used this host in place of the address it passes
// would fail. The 20 s wait is far above the time bounds checked below; the deadline test passes a
// shorter one.
Settings trusting(const sl_testing::TestCa& ca, std::chrono::milliseconds wait = 20s) {
  Settings s;
  s.broker_host = "broker.invalid";
  s.credential = "mulberry";
  s.roots_pem = ca.cert_pem();
  s.answer_wait = wait;
  return s;
}

// With no topics given, the Options keep the topics they were built with, which is how the first
// probe test gets the default filter.
Options at(const std::string& broker, std::vector<std::string> topics = {}) {
  Options o;
  o.broker = broker;
  if (!topics.empty()) o.topics = std::move(topics);
  return o;
}

// Lets a test compare the message without first asserting that the call failed: a success gives
// "(no error)", which matches none of the expected texts.
std::string failure(const sl_wis2::Result<sl_wis2::Handshake>& r) {
  return r ? std::string("(no error)") : r.error().message;
}

TEST(Wis2Probe, AgainstMosquittoWithTheDefaultFilter) {
  sl_testing::TestCa ca;
  sl_testing::Mosquitto broker(ca);
  ASSERT_NE(broker.port(), 0);
  auto text = sl_wis2::cmd_probe(at(broker.address()), trusting(ca));
  ASSERT_TRUE(text) << text.error().message;
  // ordered_json keeps the keys as they stand in the text. Plain json sorts them by name, and the
  // check of the key order below would then say nothing about the output.
  const auto record = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(sl_testing::keys_of(record),
            (std::vector<std::string>{"schema", "status", "broker", "topics", "connect_wall_s",
                                      "subscribe_wall_s", "suback_codes", "probed_at"}));
  EXPECT_EQ(record["schema"], "nimbo-obs.wis2-probe.v1");
  EXPECT_EQ(record["status"], "READY");
  EXPECT_EQ(record["broker"], broker.address());
  EXPECT_EQ(record["topics"], nlohmann::json::array({kDefaultFilter}));
  // A SUBACK code is the quality of service granted: 1 for QoS 1, while 128 would be a refusal.
  EXPECT_EQ(record["suback_codes"], nlohmann::json::array({1}));
  EXPECT_GT(record["connect_wall_s"].get<double>(), 0.0);
  EXPECT_LT(record["connect_wall_s"].get<double>(), 5.0);
  EXPECT_GT(record["subscribe_wall_s"].get<double>(), 0.0);
  EXPECT_EQ(record["probed_at"].get<std::string>().size(), 19u);
  EXPECT_TRUE(text->ends_with("}\n"));
  // The broker logs on its own time, so wait for the line that shows a proper MQTT goodbye, and
  // take the log for the checks below after that.
  EXPECT_TRUE(broker.wait_for_log("Received DISCONNECT", 2s)) << broker.log();
  const std::string log = broker.log();
  // Mosquitto's notes on a new client: p2 is MQTT 3.1.1, c1 a clean session, k60 a keepalive of 60
  // seconds, and u the user name, here the credential from the settings.
  EXPECT_NE(log.find("(p2, c1, k60, u'mulberry')"), std::string::npos) << log;
  // The last 2 is the first digit of the year, with which the time in the client identifier
  // begins.
  EXPECT_NE(log.find(" as nimbo-sl-wis2-2"), std::string::npos) << log;
}

TEST(Wis2Probe, TwoFiltersTwoCodesAndAWrongPassword) {
  sl_testing::TestCa ca;
  sl_testing::Mosquitto broker(ca);
  ASSERT_NE(broker.port(), 0);
  auto text = sl_wis2::cmd_probe(at(broker.address(), {"a/b", "c/#"}), trusting(ca));
  ASSERT_TRUE(text) << text.error().message;
  const auto record = nlohmann::json::parse(*text);
  EXPECT_EQ(record["topics"], nlohmann::json::array({"a/b", "c/#"}));
  // One code for each filter, both granted at QoS 1.
  EXPECT_EQ(record["suback_codes"], nlohmann::json::array({1, 1}));

  Settings wrong = trusting(ca);
  // TLS still succeeds with this credential; the refusal comes from MQTT, where return code 5
  // means not authorized.
  wrong.credential = "not-mulberry";
  auto refused = sl_wis2::cmd_probe(at(broker.address()), wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            broker.address() + ": the broker refused the connection (CONNACK return code 5)");
}

TEST(Wis2Broker, CertificateForAnotherNameFailsTheTlsHandshake) {
  sl_testing::TestCa ca;
  // The certificate comes from the trusted CA, but it is for other.test and not for the address
  // dialled, so the name check alone has to fail the handshake.
  sl_testing::MqttPeer peer(ca.issue_for("DNS:other.test"), MqttScript{});
  auto r = sl_wis2::handshake(at(peer.address()), trusting(ca));
  EXPECT_TRUE(failure(r).starts_with("TLS handshake with " + peer.address() + " failed: "))
      << failure(r);
  EXPECT_NE(failure(r).find("certificate verify failed"), std::string::npos) << failure(r);
  // Nothing but the CA's own certificates is trusted.
  sl_testing::TestCa other;
  // The other way round: an ordinary server certificate, but from a CA that is not among the
  // roots.
  sl_testing::MqttPeer stranger(other.issue_server(), MqttScript{});
  auto untrusted = sl_wis2::handshake(at(stranger.address()), trusting(ca));
  EXPECT_TRUE(
      failure(untrusted).starts_with("TLS handshake with " + stranger.address() + " failed: "))
      << failure(untrusted);
}

// A peer that accepts the connection but speaks no TLS: the line says that
// the TLS handshake failed, never only that a send did.
TEST(Wis2Broker, PlainTcpPeerFailsTheTlsHandshake) {
  sl_testing::TestCa ca;
  struct Case {
    std::string label;
    std::string reply;
    std::string reason;
  };
  // The HTTP text is read where a TLS record should start, which OpenSSL reports as a wrong
  // version number. The empty reply just ends the stream in mid-handshake.
  for (const Case& c :
       {Case{"an HTTP error", "HTTP/1.1 400 Bad Request\r\n\r\n", "wrong version number"},
        Case{"a close", "", "unexpected eof while reading"}}) {
    sl_testing::RawServer plain(sl_testing::plain_tcp(c.reply));
    const std::string address = "127.0.0.1:" + std::to_string(plain.port());
    auto r = sl_wis2::handshake(at(address), trusting(ca));
    EXPECT_EQ(failure(r), "TLS handshake with " + address + " failed: " + c.reason) << c.label;
    // One connection for one call: a failed handshake is not tried again.
    EXPECT_EQ(plain.connections(), 1) << c.label;
  }
}

TEST(Wis2Broker, ServerNameOnlyForADnsName) {
  sl_testing::TestCa ca;
  sl_testing::MqttPeer peer(ca.issue_server(), MqttScript{});
  {
    // The peer serves one connection at a time: this one ends first.
    auto named = sl_wis2::handshake(at("localhost:" + std::to_string(peer.port())), trusting(ca));
    ASSERT_TRUE(named) << failure(named);
  }
  auto address = sl_wis2::handshake(at(peer.address()), trusting(ca));
  ASSERT_TRUE(address) << failure(address);
  // The TLS server name extension may carry DNS names but not IP addresses, so the second
  // connection, made by address, shows up as an empty name.
  EXPECT_EQ(peer.server_names(), (std::vector<std::string>{"localhost", ""}));
  // What the peer received starts with the 71-byte CONNECT.
  const std::string got = peer.received();
  ASSERT_GE(got.size(), 71u);
  // 0x10 is the CONNECT type and 0x45 the remaining length, 69: 10 bytes of variable header, 39 of
  // client identifier, and twice 10 for "mulberry" with its two-byte length. With the two bytes
  // checked here that makes 71.
  EXPECT_EQ(got.substr(0, 2), std::string("\x10\x45", 2));
  // Offset 12 is just past the 2-byte fixed header and the 10-byte variable header. 0x0025 is the
  // identifier's length, 37. The explicit 16 is needed because the literal begins with a zero
  // byte, which would otherwise end the string.
  EXPECT_EQ(got.substr(12, 16), std::string("\x00\x25nimbo-sl-wis2-", 16));
}

TEST(Wis2Broker, MutePeerFailsTheTlsHandshakeAfterHalfASecond) {
  sl_testing::TestCa ca;
  sl_testing::RawServer mute(sl_testing::silent());
  const auto start = std::chrono::steady_clock::now();
  const std::string address = "127.0.0.1:" + std::to_string(mute.port());
  auto r = sl_wis2::handshake(at(address), trusting(ca));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failure(r), "TLS handshake with " + address +
                            " failed: Resource temporarily unavailable (os error 11)");
  // The lower bound allows 50 ms of slack under half a second. The upper one shows that the
  // handshake has its own limit, since the settings would allow 20 s.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
}

TEST(Wis2Broker, WithheldConnackEndsAtTheDeadline) {
  sl_testing::TestCa ca;
  MqttScript script;
  // With no bytes to send for a CONNECT, the peer finishes the TLS handshake and then stays quiet,
  // so the answer deadline is what ends the call.
  script.on_connect.clear();
  sl_testing::MqttPeer peer(ca.issue_server(), script);
  const auto start = std::chrono::steady_clock::now();
  auto r = sl_wis2::handshake(at(peer.address()), trusting(ca, 1500ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failure(r), peer.address() + ": the broker did not answer within the deadline");
  // The deadline is tested before each poll: at most one poll late.
  EXPECT_GE(took, 1500ms);
  // One poll of about 0.5 s past the 1.5 s deadline ends near 2 s; the rest is room for a slow
  // machine.
  EXPECT_LT(took, 3s);
}

TEST(Wis2Broker, SubackCodes) {
  sl_testing::TestCa ca;
  MqttScript refused;
  // A SUBACK of 4 remaining bytes: packet identifier 1, then code 0 for the first filter and 0x80,
  // which is 128 and means failure, for the second. One refused filter fails the whole handshake.
  refused.on_subscribe = std::string("\x90\x04\x00\x01\x00\x80", 6);
  sl_testing::MqttPeer peer(ca.issue_server(), refused);
  auto r = sl_wis2::handshake(at(peer.address(), {"a/b", "x\"y"}), trusting(ca));
  EXPECT_EQ(failure(r), peer.address() +
                            ": the broker refused a topic filter (SUBACK codes [0, 128]) for "
                            "[\"a/b\", \"x\\\"y\"]");

  MqttScript granted;
  // A single code for two filters. The handshake accepts it and returns the codes as they came; 0
  // means QoS 0 was granted and is no refusal.
  granted.on_subscribe = std::string("\x90\x03\x00\x01\x00", 5);
  sl_testing::MqttPeer grants(ca.issue_server(), granted);
  auto ok = sl_wis2::handshake(at(grants.address(), {"a/b", "c"}), trusting(ca));
  ASSERT_TRUE(ok) << failure(ok);
  EXPECT_EQ(ok->suback_codes, (std::vector<std::uint8_t>{0}));
}

TEST(Wis2Broker, PacketsWithTheAnswersReachTheFirstPoll) {
  sl_testing::TestCa ca;
  MqttScript script;
  // A PUBLISH before the CONNACK, and one in the SUBACK's own record.
  script.on_connect = std::string("\x30\x04\x00\x01t1\x20\x02\x00\x00", 10);
  // The SUBACK takes the first 5 bytes, the PUBLISH the other 8. Its type byte 0x32 means QoS 1,
  // so packet identifier 9 stands between the topic t and the payload z. The earlier 0x30 packet
  // is QoS 0 and has no identifier, hence the nullopt expected below.
  script.on_subscribe = std::string("\x90\x03\x00\x01\x01\x32\x06\x00\x01t\x00\x09z", 13);
  sl_testing::MqttPeer peer(ca.issue_server(), script);
  auto r = sl_wis2::handshake(at(peer.address()), trusting(ca));
  ASSERT_TRUE(r) << failure(r);
  // The handshake must keep what arrives while it waits for its two answers; the first poll hands
  // it over in order of arrival.
  auto first = r->broker.poll();
  ASSERT_TRUE(first) << first.error().message;
  using sl_obs::wis2::Publish;
  EXPECT_EQ(*first, (std::vector<sl_wis2::Packet>{Publish{"t", "1", std::nullopt, 0},
                                                  Publish{"t", "z", 9, 1}}));
  // Then the connection is silent: an empty poll after about 0.5 s.
  const auto start = std::chrono::steady_clock::now();
  auto second = r->broker.poll();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
}

TEST(Wis2Broker, ClosureAlertAgainstABareEnd) {
  sl_testing::TestCa ca;
  struct Case {
    MqttScript::End end;
    std::string message;
  };
  for (const Case& c :
       {Case{MqttScript::End::CloseNotify, "the broker closed the connection"},
        Case{MqttScript::End::Close, "read: unexpected eof while reading"},
        Case{MqttScript::End::Reset, "read: Connection reset by peer (os error 104)"}}) {
    MqttScript script;
    // CloseNotify ends TLS properly and reads as a closed connection. Close ends the stream
    // without that alert, and Reset drops the connection, so both surface as read errors.
    script.end = c.end;
    sl_testing::MqttPeer peer(ca.issue_server(), script);
    auto r = sl_wis2::handshake(at(peer.address()), trusting(ca));
    ASSERT_TRUE(r) << failure(r);
    std::string error;
    // Polls that find nothing are not errors, so keep polling until the end of the connection
    // shows.
    for (int i = 0; i < 10 && error.empty(); ++i) {
      auto polled = r->broker.poll();
      if (!polled) error = polled.error().message;
    }
    EXPECT_EQ(error, c.message);
    // Writing on: an error, never a SIGPIPE that would end the process.
    std::string send_error;
    // The first writes after the peer has gone can still succeed, because the kernel takes the
    // bytes before it learns of the closure. The short sleep gives that news time to arrive.
    for (int i = 0; i < 20 && send_error.empty(); ++i) {
      auto sent = r->broker.send(sl_obs::wis2::kPingreq);
      if (!sent) send_error = sent.error().message;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(send_error.starts_with("send: ")) << send_error;
  }
}

TEST(Wis2Broker, BrokerTextChecksComeBeforeTheNetwork) {
  sl_testing::TestCa ca;
  // The text is split at the last colon, so "a:b:8883" gives the host "a:b". 65536 is one above
  // the highest port. The last two rows pass the text checks, +1 being read as 1, and so get as
  // far as a refused connect on loopback.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nocolon", "--broker expects HOST:PORT, got \"nocolon\""},
      {"a:b:8883", "--broker host \"a:b\" is not a host name"},
      {"host:", "--broker port \"\" is not a number"},
      {"host:65536", "--broker port \"65536\" is not a number"},
      {"host:-1", "--broker port \"-1\" is not a number"},
      {":8883", "--broker host \"\" is not a host name"},
      {"ho_st:8883", "--broker host \"ho_st\" is not a host name"},
      {"a..b:8883", "a..b is not a valid TLS server name: empty DNS label"},
      {"-a.b:8883", "-a.b is not a valid TLS server name: DNS label begins or ends with \"-\""},
      {"1.2.3.256:8883",
       "1.2.3.256 is not a valid TLS server name: neither an IPv4 address nor a DNS name"},
      {"127.0.0.1:+1", "connect 127.0.0.1:1: Connection refused (os error 111)"},
      {"127.0.0.1:0", "connect 127.0.0.1:0: Connection refused (os error 111)"},
  };
  for (const auto& [broker, message] : cases) {
    EXPECT_EQ(failure(sl_wis2::handshake(at(broker), trusting(ca))), message) << broker;
  }
  // MQTT puts a two-byte length before a text, so 65535 is the most it can hold. The expected
  // message also shows that the check runs before connecting: this address would otherwise give a
  // connect error.
  Options huge = at("127.0.0.1:1", {std::string(65536, 'a')});
  EXPECT_EQ(failure(sl_wis2::handshake(huge, trusting(ca))),
            "topic filter of 65536 bytes is longer than an MQTT text can be (65535 bytes)");
}

TEST(Wis2Broker, ClientIdentifierHasThirtySevenCharacters) {
  // 42 nanoseconds show the zero padding: 14 characters of prefix, 14 digits of date and time and
  // 9 of nanoseconds always make 37, the length the CONNECT test expects.
  const auto t = *sl_nexrad::s3::civil_utc(2024, 5, 6, 7, 8, 9) + std::chrono::nanoseconds(42);
  EXPECT_EQ(sl_wis2::client_id(t), "nimbo-sl-wis2-20240506070809000000042");
  EXPECT_EQ(sl_wis2::client_id(t).size(), 37u);
}

TEST(Wis2Probe, RealBinaryTrustsOnlyTheEmbeddedRoots) {
  const std::string bin = sl_testing::program("sl-obs/bin/wis2/sl_wis2").string();
  sl_testing::TestCa ca;
  sl_testing::Mosquitto broker(ca);
  ASSERT_NE(broker.port(), 0);
  // The binary is given no settings by the test, so the test CA is unknown to it and the broker
  // that the earlier tests accept must be turned down.
  sl_testing::RunResult r = sl_testing::run({bin, "probe", "--broker", broker.address()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("sl_wis2: TLS handshake with " + broker.address() + " failed: "))
      << r.err;
  EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;

  // Against a port that speaks no TLS, the probe and subscribe lines say so.
  sl_testing::RawServer plain(sl_testing::plain_tcp(""));
  const std::string address = "127.0.0.1:" + std::to_string(plain.port());
  const sl_testing::TempDir dir;
  for (const char* command : {"probe", "subscribe"}) {
    std::vector<std::string> args{bin, command, "--broker", address};
    // subscribe is also given an output directory and a one-second run; the expected line is the
    // same as for probe.
    if (std::string_view(command) == "subscribe") {
      args.insert(args.end(), {"--out", (dir.path() / "archive").string(), "--seconds", "1"});
    }
    sl_testing::RunResult plain_run = sl_testing::run(args);
    EXPECT_EQ(plain_run.exit_code, 1) << command;
    EXPECT_EQ(plain_run.err,
              "sl_wis2: TLS handshake with " + address + " failed: unexpected eof while reading\n")
        << command;
  }

  // This relies on nothing listening on port 1 of the loopback address.
  sl_testing::RunResult refused = sl_testing::run({bin, "probe", "--broker", "127.0.0.1:1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "sl_wis2: connect 127.0.0.1:1: Connection refused (os error 111)\n");

  // An error in the command line takes the same shape as a network one: the program's name, one
  // line and exit code 1.
  sl_testing::RunResult bad = sl_testing::run({bin, "probe", "--broker", "a:b:1"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "sl_wis2: --broker host \"a:b\" is not a host name\n");
}

}  // namespace
