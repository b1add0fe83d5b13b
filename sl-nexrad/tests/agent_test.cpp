#include "sl_nexrad/agent.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/tls1.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "sl_testing/forward_proxy.hpp"
#include "sl_testing/http_server.hpp"
#include "sl_testing/raw_server.hpp"
#include "sl_testing/support.hpp"
#include "sl_testing/test_ca.hpp"

// The system lookup, with one name that blocks for seconds the way a dead
// resolver does; every other name goes to the real function.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, "stalled-lookup.invalid") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return EAI_NONAME;
  }
  return real(node, service, hints, res);
}

namespace s3 = sl_nexrad::s3;
using sl_testing::HttpServer;

namespace {

constexpr std::uint64_t kLimit = 1 << 20;

class Agent : public ::testing::Test {
 protected:
  void SetUp() override { sl_testing::clear_proxy_env(); }
  void TearDown() override { sl_testing::clear_proxy_env(); }
};

// The shared configuration with other trust roots (empty: the web roots).
// Its time-outs stay the real ones: loading a whole root bundle under the
// sanitizers may take seconds.
s3::AgentSettings trusting(std::string roots = {}) {
  s3::AgentSettings s;
  s.trust_roots_pem = std::move(roots);
  return s;
}

}  // namespace

TEST_F(Agent, GetReturnsBodyHeadersAndSendsTheFixedRequestHeaders) {
  HttpServer server;
  server.route("/a.txt", 200, "hello",
               {{"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"}, {"X-Bad", "caf\xC3\xA9"}});
  server.start();
  s3::HttpAgent agent = s3::build_agent();
  auto answer = agent.get(server.url("/a.txt"), kLimit);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->head.status, 200);
  EXPECT_EQ(answer->body, "hello");
  EXPECT_FALSE(answer->body_error);
  EXPECT_EQ(answer->head.url, server.url("/a.txt"));
  EXPECT_EQ(answer->head.header("LAST-MODIFIED"), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(answer->head.header_text("last-modified"), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(answer->head.header("content-length"), "5");
  EXPECT_TRUE(answer->head.header("x-bad"));
  EXPECT_FALSE(answer->head.header_text("x-bad"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("accept"), "*/*");
  EXPECT_EQ(requests[0].header("accept-encoding"), "gzip");
  EXPECT_TRUE(requests[0].header("user-agent"));
}

TEST_F(Agent, StatusesFromFourHundredToFiveNinetyNineFailWithTheirNumber) {
  HttpServer server;
  server.route("/404", 404, "missing");
  server.route("/503", 503, "busy");
  server.route("/599", 599, "odd");
  server.start();
  s3::HttpAgent agent = s3::build_agent();
  for (int status : {404, 503, 599}) {
    auto answer = agent.get(server.url("/" + std::to_string(status)), kLimit);
    ASSERT_FALSE(answer) << status;
    EXPECT_EQ(answer.error().message, "http status: " + std::to_string(status));
    EXPECT_EQ(answer.error().http_status, status);
    auto head = agent.head(server.url("/" + std::to_string(status)));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().http_status, status);
  }
}

TEST_F(Agent, APartialAnswerFailsSinceNoRequestAsksForARange) {
  HttpServer server;
  server.route("/206", 206, "part", {{"Content-Range", "bytes 0-3/100"}});
  server.start();
  s3::HttpAgent agent = s3::build_agent();
  auto answer = agent.get(server.url("/206"), kLimit);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "http status: 206 (partial content) to a request for the whole body");
  EXPECT_EQ(answer.error().http_status, 206);
  bool delivered = false;
  auto streamed = agent.get_streamed(server.url("/206"), kLimit, [&](std::string_view) {
    delivered = true;
    return true;
  });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().http_status, 206);
  EXPECT_FALSE(delivered);
  auto head = agent.head(server.url("/206"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().http_status, 206);
}

TEST_F(Agent, OtherStatusesReachTheCaller) {
  HttpServer server;
  server.route("/304", 304, "");
  server.route("/600", 600, "beyond");
  server.route("/204", 204, "");
  server.route("/nowhere", 302, "moved, no location");
  server.start();
  s3::HttpAgent agent = s3::build_agent();
  const std::pair<const char*, int> cases[] = {
      {"/304", 304}, {"/600", 600}, {"/204", 204}, {"/nowhere", 302}};
  for (const auto& [path, status] : cases) {
    auto answer = agent.get(server.url(path), kLimit);
    ASSERT_TRUE(answer) << path << ": " << answer.error().message;
    EXPECT_EQ(answer->head.status, status) << path;
    EXPECT_FALSE(answer->body_error) << path;
  }
}

TEST_F(Agent, FollowsTenRedirectsAndRefusesTheEleventh) {
  HttpServer server;
  server.redirect_chain("/ten", 10);
  server.redirect_chain("/eleven", 11, 301);
  server.start();
  s3::HttpAgent agent = s3::build_agent();
  auto ten = agent.get(server.url("/ten/0"), kLimit);
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "end of chain");
  EXPECT_EQ(ten->head.url, server.url("/ten/10"));
  auto eleven = agent.get(server.url("/eleven/0"), kLimit);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message, "too many redirects");
  EXPECT_EQ(eleven.error().http_status, 0);
  auto head = agent.head(server.url("/ten/0"));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->url, server.url("/ten/10"));
  // Every hop of the chains went over one kept-alive connection.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 11u + 11u + 11u);
  for (const auto& r : requests) EXPECT_EQ(r.remote_port, requests[0].remote_port) << r.target;
}

TEST_F(Agent, RedirectsLeaveOnlyForHttpAndHttps) {
  HttpServer plain;
  plain.route("/ftp", 302, "", {{"Location", "ftp://127.0.0.1/file"}});
  plain.route("/file", 302, "", {{"Location", "file:///etc/passwd"}});
  plain.route("/target", 200, "plain target");
  plain.start();
  sl_testing::TestCa ca;
  sl_testing::TlsIdentity id = ca.issue_server();
  HttpServer secure(id);
  secure.route("/down", 302, "", {{"Location", plain.url("/target")}});
  secure.start();
  s3::HttpAgent agent = s3::build_agent(trusting(ca.cert_pem()));
  const std::pair<std::string, std::string> cases[] = {
      {plain.url("/ftp"), "refused a redirect to a location that is neither http nor https"},
      {plain.url("/file"), "refused a redirect to a location that is neither http nor https"},
      {secure.url("/down"), "refused a redirect from https to http"},
  };
  for (const auto& [url, message] : cases) {
    auto answer = agent.get(url, kLimit);
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().message, message);
  }
  EXPECT_TRUE(plain.requests().size() == 2u) << "the downgrade target was never asked";
}

TEST_F(Agent, FetchesOnlyHttpAndHttpsUrls) {
  s3::HttpAgent agent = s3::build_agent(trusting());
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto answer = agent.get(url, kLimit);
    EXPECT_FALSE(answer) << url;
  }
}

TEST_F(Agent, GzipBodiesAreDecoded) {
  HttpServer server;
  std::string text(100000, 'x');
  server.gzip("/z", text);
  server.route("/two", 200, sl_testing::gzip_bytes("first ") + sl_testing::gzip_bytes("second"),
               {{"Content-Encoding", "gzip"}});
  server.route("/bad", 200, "this is not gzip", {{"Content-Encoding", "gzip"}});
  server.route("/cut", 200, sl_testing::gzip_bytes(text).substr(0, 40),
               {{"Content-Encoding", "gzip"}});
  server.start();
  s3::HttpAgent agent = s3::build_agent();
  auto z = agent.get(server.url("/z"), kLimit);
  ASSERT_TRUE(z) << z.error().message;
  EXPECT_FALSE(z->body_error);
  EXPECT_EQ(z->body, text);
  auto two = agent.get(server.url("/two"), kLimit);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->body, "first second");
  for (const char* path : {"/bad", "/cut"}) {
    auto bad = agent.get(server.url(path), kLimit);
    ASSERT_TRUE(bad) << path;
    ASSERT_TRUE(bad->body_error) << path;
    EXPECT_TRUE(bad->body_error->message.starts_with("corrupt gzip data: "))
        << bad->body_error->message;
  }
}

TEST_F(Agent, BodyCapHoldsOnTheWireAndAfterDecoding) {
  HttpServer server;
  server.route("/ten", 200, "0123456789");
  server.gzip("/bomb", std::string(200000, 'a'));  // a few hundred bytes that decode to 200 kB
  server.start();
  s3::HttpAgent agent = s3::build_agent();
  auto exact = agent.get(server.url("/ten"), 10);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->body_error);
  EXPECT_EQ(exact->body, "0123456789");
  auto over = agent.get(server.url("/ten"), 9);
  ASSERT_TRUE(over);
  ASSERT_TRUE(over->body_error);
  EXPECT_EQ(over->body_error->message, "the response body is larger than request limit: 9");
  auto bomb = agent.get(server.url("/bomb"), 100000);
  ASSERT_TRUE(bomb);
  ASSERT_TRUE(bomb->body_error);
  EXPECT_EQ(bomb->body_error->message, "the response body is larger than request limit: 100000");
  EXPECT_LE(bomb->body.size(), 100000u);
}

TEST_F(Agent, AStatedLengthIsOnlyAClaim) {
  // 2^60 bytes stated, three sent: past the cap the body is refused before
  // it is read (and before the head check could open a file for it); within
  // the cap the buffer grows with what arrived, never from the claim.
  const std::uint64_t huge = std::uint64_t{1} << 60;
  sl_testing::RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(huge) +
                                    "\r\nConnection: close\r\n\r\nabc",
                                false});
  const std::string remaining =
      "transfer closed with " + std::to_string(huge - 3) + " bytes remaining to read";
  struct Case {
    std::uint64_t limit;
    s3::BodyForm form;
    std::string error;
    std::string body;
  };
  const std::vector<Case> cases = {
      {kLimit, s3::BodyForm::decoded, "the response body is larger than request limit: 1048576",
       ""},
      {huge - 1, s3::BodyForm::as_published,
       "the response body is larger than request limit: " + std::to_string(huge - 1), ""},
      {huge, s3::BodyForm::as_published, remaining, "abc"},
      {UINT64_MAX, s3::BodyForm::decoded, remaining, "abc"},
  };
  s3::HttpAgent agent = s3::build_agent();
  for (const Case& c : cases) {
    auto kept = agent.get(server.url(), c.limit, c.form);
    ASSERT_TRUE(kept) << c.limit << ": " << kept.error().message;
    ASSERT_TRUE(kept->body_error) << c.limit;
    EXPECT_EQ(kept->body_error->message, c.error);
    EXPECT_EQ(kept->body, c.body);
    EXPECT_LE(kept->body.capacity(), s3::kFirstBodyReservation);
    bool head_seen = false;
    auto streamed = agent.get_streamed(
        server.url(), c.limit, [](std::string_view) { return true; },
        [&](const s3::HttpHead&) { return head_seen = true; }, c.form);
    ASSERT_TRUE(streamed) << c.limit;
    ASSERT_TRUE(streamed->body_error) << c.limit;
    EXPECT_EQ(streamed->body_error->message, c.error);
    EXPECT_EQ(head_seen, !c.body.empty()) << c.limit;
  }
}

TEST_F(Agent, ABodyAskedForAsPublishedKeepsItsEncoding) {
  HttpServer server;
  const std::string gz = sl_testing::gzip_bytes("tar bytes");
  server.route("/x.tar.gz", 200, gz, {{"Content-Encoding", "gzip"}});
  server.start();
  s3::HttpAgent agent = s3::build_agent();
  auto head = agent.head(server.url("/x.tar.gz"), s3::BodyForm::as_published);
  ASSERT_TRUE(head) << head.error().message;
  auto kept = agent.get(server.url("/x.tar.gz"), kLimit, s3::BodyForm::as_published);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_FALSE(kept->body_error);
  EXPECT_EQ(kept->body, gz);
  auto decoded = agent.get(server.url("/x.tar.gz"), kLimit);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->body, "tar bytes");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].header("accept-encoding"));
  EXPECT_FALSE(requests[1].header("accept-encoding"));
  EXPECT_EQ(requests[1].header("accept"), "*/*");
  EXPECT_EQ(requests[2].header("accept-encoding"), "gzip");
}

TEST_F(Agent, StreamedBodiesArriveInChunks) {
  HttpServer server;
  std::string text(300000, 'q');
  server.gzip("/z", text);
  server.start();
  s3::HttpAgent agent = s3::build_agent();
  std::string got;
  int chunks = 0;
  auto answer = agent.get_streamed(server.url("/z"), kLimit, [&](std::string_view c) {
    got.append(c);
    ++chunks;
    return true;
  });
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(answer->body_error);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(got, text);
  EXPECT_GT(chunks, 1);
  auto stopped =
      agent.get_streamed(server.url("/z"), kLimit, [](std::string_view) { return false; });
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->body_error);
}

TEST_F(Agent, HeadCheckComesBeforeAnyBodyByte) {
  HttpServer server;
  server.route("/ok", 200, "payload");
  server.route("/304", 304, "");
  server.route("/600", 600, "odd body");
  server.start();
  s3::HttpAgent agent = s3::build_agent();
  const std::pair<const char*, bool> cases[] = {{"/ok", true}, {"/304", false}, {"/600", false}};
  for (const auto& [path, wanted] : cases) {
    std::string events;
    auto answer = agent.get_streamed(
        server.url(path), kLimit,
        [&](std::string_view chunk) {
          events += "body:" + std::string(chunk) + ";";
          return true;
        },
        [&](const s3::HttpHead& head) {
          events += "head:" + std::to_string(head.status) + ";";
          return head.status >= 200 && head.status <= 299;
        });
    ASSERT_TRUE(answer) << path << ": " << answer.error().message;
    EXPECT_FALSE(answer->body_error) << path;
    std::string expected = "head:" + std::to_string(answer->head.status) + ";";
    if (wanted) expected += "body:payload;";
    EXPECT_EQ(events, expected) << path;
  }
}

TEST_F(Agent, TrustsOnlyTheRootsItIsGiven) {
  sl_testing::TestCa ca;
  sl_testing::TlsIdentity id = ca.issue_server();
  HttpServer good(id);
  good.route("/x", 200, "secret");
  good.start();
  sl_testing::TlsIdentity self = sl_testing::self_signed_server();
  HttpServer selfsigned(self);
  selfsigned.route("/x", 200, "secret");
  selfsigned.start();

  s3::HttpAgent with_ca = s3::build_agent(trusting(ca.cert_pem()));
  auto ok = with_ca.get(good.url("/x"), kLimit);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "secret");
  auto refused = with_ca.get(selfsigned.url("/x"), kLimit);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("SSL certificate problem: "))
      << refused.error().message;

  // The built-in web roots do not know the test CA, even when the TLS
  // library's own store is pointed at it.
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "ca.pem", ca.cert_pem());
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    ::setenv(name, (dir / "ca.pem").c_str(), 1);
  }
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  s3::HttpAgent web = s3::build_agent(trusting());
  auto unknown = web.get(good.url("/x"), kLimit);
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) ::unsetenv(name);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("SSL certificate problem: "))
      << unknown.error().message;
}

TEST_F(Agent, SpeaksOnlyTlsOneTwoAndUpWithAeadSuites) {
  sl_testing::TestCa ca;
  sl_testing::TlsIdentity id = ca.issue_server();
  struct Case {
    int version;
    const char* ciphers;
    bool accepted;
  };
  const Case cases[] = {
      {TLS1_3_VERSION, "", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},  // CBC
      {TLS1_1_VERSION, "", false},
  };
  for (const Case& c : cases) {
    HttpServer server(sl_testing::ServerTls(id, c.version, c.version, c.ciphers));
    server.route("/x", 200, "tls");
    server.start();
    s3::HttpAgent agent = s3::build_agent(trusting(ca.cert_pem()));
    auto answer = agent.get(server.url("/x"), kLimit);
    EXPECT_EQ(answer.has_value(), c.accepted) << c.version << " " << c.ciphers;
    EXPECT_EQ(server.requests().size(), c.accepted ? 1u : 0u);
  }
}

TEST_F(Agent, HeadRequestsReturnTheHeadOnly) {
  HttpServer server;
  server.route("/f", 200, "0123456789", {{"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"}});
  server.start();
  s3::HttpAgent agent = s3::build_agent();
  auto head = agent.head(server.url("/f"));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "10");
  EXPECT_EQ(head->header("last-modified"), "Tue, 02 Jan 2024 03:04:05 GMT");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "HEAD");
}

TEST_F(Agent, HeadLimitIsSixtyFourKibibytes) {
  sl_testing::RawServer big(sl_testing::oversized_head(70000));
  sl_testing::RawServer fits(sl_testing::oversized_head(60000));
  s3::HttpAgent agent = s3::build_agent(trusting());
  auto refused = agent.get(big.url(), kLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the response head is larger than 65536 bytes");
  auto accepted = agent.get(fits.url(), kLimit);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->body, "ok");
}

TEST_F(Agent, MisbehavingPeersFailTheRightPart) {
  sl_testing::RawServer closes(sl_testing::close_early());
  sl_testing::RawServer short_body(sl_testing::short_body(100, "only this"));
  s3::HttpAgent agent = s3::build_agent(trusting());
  auto nothing = agent.get(closes.url(), kLimit);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().http_status, 0);
  auto cut = agent.get(short_body.url(), kLimit);
  ASSERT_TRUE(cut) << cut.error().message;
  ASSERT_TRUE(cut->body_error);
  EXPECT_NE(cut->body_error->message.find("91 bytes remaining"), std::string::npos)
      << cut->body_error->message;
  // No retries: one connection each.
  EXPECT_EQ(closes.connections(), 1);
  EXPECT_EQ(short_body.connections(), 1);
}

TEST_F(Agent, PhaseTimeoutsEndSilentExchanges) {
  sl_testing::RawServer silent(sl_testing::silent());
  sl_testing::RawServer stalls(sl_testing::stalled_body(100, "part"));
  s3::AgentSettings settings = trusting();
  settings.head_timeout = std::chrono::milliseconds(300);
  settings.body_timeout = std::chrono::milliseconds(400);
  s3::HttpAgent agent = s3::build_agent(settings);
  auto started = std::chrono::steady_clock::now();
  auto head = agent.get(silent.url(), kLimit);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message, "timed out waiting for the response head after 0.3 s");
  auto body = agent.get(stalls.url(), kLimit);
  ASSERT_TRUE(body) << body.error().message;
  ASSERT_TRUE(body->body_error);
  EXPECT_EQ(body->body_error->message, "timed out reading the response body after 0.4 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  EXPECT_EQ(silent.connections(), 1);
}

TEST_F(Agent, ResolveAndConnectTimeoutsHoldWhileTheSystemBlocks) {
  // A listener whose accept queue is full drops new connection attempts, so
  // connecting to it hangs.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  s3::AgentSettings settings = trusting();
  settings.resolve_timeout = std::chrono::milliseconds(300);
  settings.connect_timeout = std::chrono::milliseconds(400);
  s3::HttpAgent agent = s3::build_agent(settings);
  auto started = std::chrono::steady_clock::now();
  auto lookup = agent.get("http://stalled-lookup.invalid/x", kLimit);
  auto looked = std::chrono::steady_clock::now();
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message, "timed out resolving the host name after 0.3 s");
  EXPECT_LT(looked - started, std::chrono::milliseconds(2500)) << "waited for the lookup";
  auto connect = agent.get("http://127.0.0.1:" + port + "/x", kLimit);
  ::close(filler);
  ::close(listener);
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().message, "timed out connecting after 0.4 s");
}

TEST_F(Agent, DefaultSettingsAreTheSharedConfiguration) {
  using std::chrono::seconds;
  const s3::AgentSettings d;
  EXPECT_EQ(d.resolve_timeout, seconds(10));
  EXPECT_EQ(d.connect_timeout, seconds(10));
  EXPECT_EQ(d.send_timeout, seconds(30));
  EXPECT_EQ(d.head_timeout, seconds(60));
  EXPECT_EQ(d.body_timeout, seconds(600));
  EXPECT_TRUE(d.trust_roots_pem.empty());
}

// Which proxy (0: none, 1: first, 2: second) serves a request under which
// environment.
TEST_F(Agent, ProxyComesFromTheEnvironmentInItsOrder) {
  sl_testing::TestCa ca;
  sl_testing::TlsIdentity id = ca.issue_server();
  HttpServer plain;
  plain.route("/x", 200, "plain");
  plain.start();
  HttpServer secure(id);
  secure.route("/x", 200, "secure");
  secure.start();
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;  // "1"/"2" name the proxies
    bool https;
    int via;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "1"}, {"HTTP_PROXY", "2"}}, false, 1},
      {{{"HTTPS_PROXY", "1"}, {"HTTP_PROXY", "2"}}, true, 1},
      {{{"http_proxy", "2"}}, true, 2},
      {{{"http_proxy", "2"}}, false, 2},
      {{{"ALL_PROXY", "2"}, {"HTTPS_PROXY", "1"}}, false, 2},
      {{{"all_proxy", "2"}, {"HTTPS_PROXY", "1"}}, true, 2},
      {{{"HTTPS_PROXY", "1"}, {"https_proxy", "2"}}, false, 1},
      {{{"ALL_PROXY", "ftp://127.0.0.1:9"}, {"https_proxy", "2"}}, false, 2},
      {{{"HTTPS_PROXY", "http://"}, {"HTTP_PROXY", "1"}}, false, 1},
      {{{"HTTPS_PROXY", "1"}, {"NO_PROXY", "example.org, 127.0.0.1"}}, false, 0},
      {{{"HTTPS_PROXY", "1"}, {"no_proxy", "*"}}, true, 0},
      {{{"HTTPS_PROXY", "1"}, {"NO_PROXY", "example.org"}, {"no_proxy", "*"}}, false, 1},
      {{{"HTTPS_PROXY", "1"}, {"NO_PROXY", "bad\xFF"}, {"no_proxy", "*"}}, false, 0},
      {{{"HTTPS_PROXY", "1"}, {"NO_PROXY", "a b, *"}}, false, 0},
      {{}, true, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    sl_testing::ForwardProxy first, second;
    sl_testing::clear_proxy_env();
    for (const auto& [name, value] : c.env) {
      std::string v = value == "1" ? first.url() : value == "2" ? second.host_port() : value;
      ::setenv(name, v.c_str(), 1);
    }
    s3::HttpAgent agent = s3::build_agent(trusting(ca.cert_pem()));
    sl_testing::clear_proxy_env();  // the agent read its proxy when it was built
    HttpServer& target = c.https ? secure : plain;
    auto answer = agent.get(target.url("/x"), kLimit);
    ASSERT_TRUE(answer) << "case " << i << ": " << answer.error().message;
    EXPECT_EQ(answer->body, c.https ? "secure" : "plain") << "case " << i;
    EXPECT_EQ(first.requests().size(), c.via == 1 ? 1u : 0u) << "case " << i;
    EXPECT_EQ(second.requests().size(), c.via == 2 ? 1u : 0u) << "case " << i;
    for (const auto& r : (c.via == 1 ? first : second).requests()) {
      EXPECT_EQ(r.method, c.https ? "CONNECT" : "GET") << "case " << i;
    }
  }
}

TEST_F(Agent, ProxyCredentialsGoToTheProxyAndNeverIntoMessages) {
  sl_testing::ForwardProxy proxy;
  HttpServer server;
  server.route("/x", 200, "through");
  server.start();
  ::setenv("HTTPS_PROXY", ("http://user:s3cret@" + proxy.host_port()).c_str(), 1);
  s3::HttpAgent agent = s3::build_agent(trusting());
  auto answer = agent.get(server.url("/x"), kLimit);
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].proxy_authorization, "Basic dXNlcjpzM2NyZXQ=");

  int dead_port = 0;
  {
    sl_testing::RawServer gone(sl_testing::close_early());
    dead_port = gone.port();
  }
  ::setenv("HTTPS_PROXY", ("http://user:s3cret@127.0.0.1:" + std::to_string(dead_port)).c_str(), 1);
  s3::HttpAgent broken = s3::build_agent(trusting());
  auto failed =
      broken.get("http://user:hidden@127.0.0.1:" + std::to_string(server.port()) + "/x", kLimit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.find("s3cret"), std::string::npos) << failed.error().message;
  EXPECT_EQ(failed.error().message.find("hidden"), std::string::npos) << failed.error().message;
  EXPECT_EQ(failed.error().message.find(std::to_string(dead_port)), std::string::npos)
      << failed.error().message;
}

TEST(WithoutUserinfo, DropsCredentialsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@example.org/a@b", "https://example.org/a@b"},
      {"http://u@h:8080", "http://h:8080"},
      {"https://example.org/path?q=a@b", "https://example.org/path?q=a@b"},
      {"https://a:b@c@host/x", "https://host/x"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(s3::without_userinfo(in), out) << in;
}
