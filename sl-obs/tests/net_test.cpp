#include "sl_obs/net.hpp"

#include <gtest/gtest.h>

#include "sl_testing/http_server.hpp"
#include "sl_testing/raw_server.hpp"
#include "sl_testing/support.hpp"

namespace net = sl_obs::net;
namespace s3 = sl_nexrad::s3;

namespace {

class Net : public ::testing::Test {
 protected:
  void SetUp() override {
    sl_testing::clear_proxy_env();
    server.route("/404", 404, "gone");
    server.route("/304", 304, "");
    server.route("/206", 206, "part", {{"Content-Range", "bytes 0-3/10"}});
    server.route("/empty", 200, "");
    server.route("/one", 200, "x");
    server.route("/ten", 200, "0123456789");
    server.route("/bom", 200, "\xEF\xBB\xBFtext");
    server.route("/ff", 200,
                 std::string("0123456789\xFF"
                             "abc"));
    server.route("/cut", 200, "abc\xC3");
    server.gzip("/z", "decoded text");
    server.start();
  }
  sl_testing::HttpServer server;
  s3::HttpAgent agent = s3::build_agent();
};

}  // namespace

TEST_F(Net, FailuresNameLabelAndUrl) {
  const std::string l = "IGRA2 directory index: ";
  const std::pair<std::string, std::string> cases[] = {
      {"/404", l + "GET " + server.url("/404") + " failed: http status: 404"},
      {"/304", l + "GET " + server.url("/304") + " answered HTTP 304"},
      {"/206",
       l + "GET " + server.url("/206") + " answered HTTP 206 to a request for the whole body"},
      {"/empty", l + server.url("/empty") + " answered with an empty body"},
  };
  for (const auto& [path, message] : cases) {
    auto got = net::get_bytes(agent, "IGRA2 directory index", server.url(path));
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message, message);
    EXPECT_EQ(got.error().http_status, 0);
  }
}

TEST_F(Net, BodiesAreReturnedUnderTheCap) {
  EXPECT_EQ(net::get_bytes(agent, "l", server.url("/one")), "x");
  EXPECT_EQ(net::get_bytes(agent, "l", server.url("/z")), "decoded text");
  EXPECT_EQ(net::get_bytes_capped(agent, "l", server.url("/ten"), 10), "0123456789");
  auto over = net::get_bytes_capped(agent, "l", server.url("/ten"), 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "l: reading " + server.url("/ten") +
                                      " failed: the response body is larger than request limit: 9");
}

TEST_F(Net, TheCapIsTwoHundredFiftySixMebibytes) {
  // Stated lengths show the real cap without sending the bytes: one more than
  // the cap is refused at once, the cap itself is read until the body is cut.
  sl_testing::RawServer over(sl_testing::short_body(268'435'457, "abc"));
  sl_testing::RawServer exact(sl_testing::short_body(268'435'456, "abc"));
  auto refused = net::get_bytes(agent, "l", over.url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "l: reading " + over.url() +
                " failed: the response body is larger than request limit: 268435456");
  auto cut = net::get_bytes(agent, "l", exact.url());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message.find("larger than request limit"), std::string::npos)
      << cut.error().message;
}

TEST_F(Net, TextMustBeUtf8AndStaysUnchanged) {
  EXPECT_EQ(net::get_text(agent, "l", server.url("/bom")), "\xEF\xBB\xBFtext");
  const std::pair<std::string, std::string> cases[] = {
      {"/ff", "l: " + server.url("/ff") +
                  " is not UTF-8: invalid utf-8 sequence of 1 bytes from index 10"},
      {"/cut",
       "l: " + server.url("/cut") + " is not UTF-8: incomplete utf-8 byte sequence from index 3"},
      {"/404", "l: GET " + server.url("/404") + " failed: http status: 404"},
  };
  for (const auto& [path, message] : cases) {
    auto got = net::get_text(agent, "l", server.url(path));
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message, message);
  }
}

TEST_F(Net, MessagesCarryNoUserinfo) {
  std::string url = "http://reader:pa55@127.0.0.1:" + std::to_string(server.port()) + "/404";
  auto got = net::get_bytes(agent, "l", url);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "l: GET " + server.url("/404") + " failed: http status: 404");
}
