#include "sl_nexrad/agent.hpp"

#include <gtest/gtest.h>
#include <openssl/tls1.h>

#include "sl_testing/http_server.hpp"
#include "sl_testing/support.hpp"
#include "sl_testing/test_ca.hpp"

namespace s3 = sl_nexrad::s3;
using sl_testing::HttpServer;

namespace {

constexpr std::uint64_t kLimit = 1 << 20;

class Agent : public ::testing::Test {
 protected:
  void SetUp() override { sl_testing::clear_proxy_env(); }
};

// Short phase limits so failing cases end quickly.
s3::AgentSettings quick(std::string roots = {}) {
  s3::AgentSettings s;
  s.resolve_timeout = s.connect_timeout = s.send_timeout = std::chrono::milliseconds(2000);
  s.head_timeout = s.body_timeout = std::chrono::milliseconds(2000);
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
  HttpServer secure(sl_testing::ServerTls{id.cert_pem, id.key_pem});
  secure.route("/down", 302, "", {{"Location", plain.url("/target")}});
  secure.start();
  s3::HttpAgent agent = s3::build_agent(quick(ca.cert_pem()));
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
  auto stopped = agent.get_streamed(server.url("/z"), kLimit, [](std::string_view) { return false; });
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->body_error);
}

TEST_F(Agent, TrustsOnlyTheRootsItIsGiven) {
  sl_testing::TestCa ca;
  sl_testing::TlsIdentity id = ca.issue_server();
  HttpServer good(sl_testing::ServerTls{id.cert_pem, id.key_pem});
  good.route("/x", 200, "secret");
  good.start();
  sl_testing::TlsIdentity self = sl_testing::self_signed_server();
  HttpServer selfsigned(sl_testing::ServerTls{self.cert_pem, self.key_pem});
  selfsigned.route("/x", 200, "secret");
  selfsigned.start();

  s3::HttpAgent with_ca = s3::build_agent(quick(ca.cert_pem()));
  auto ok = with_ca.get(good.url("/x"), kLimit);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "secret");
  auto refused = with_ca.get(selfsigned.url("/x"), kLimit);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("certificate"), std::string::npos)
      << refused.error().message;

  // The built-in web roots do not know the test CA.
  s3::HttpAgent web = s3::build_agent(quick());
  auto unknown = web.get(good.url("/x"), kLimit);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("certificate"), std::string::npos)
      << unknown.error().message;
}

TEST_F(Agent, RefusesTlsOlderThanOneTwo) {
  sl_testing::TestCa ca;
  sl_testing::TlsIdentity id = ca.issue_server();
  HttpServer old(sl_testing::ServerTls{id.cert_pem, id.key_pem, TLS1_1_VERSION, TLS1_1_VERSION});
  old.route("/x", 200, "old");
  old.start();
  s3::HttpAgent agent = s3::build_agent(quick(ca.cert_pem()));
  auto answer = agent.get(old.url("/x"), kLimit);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(old.requests().empty());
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
