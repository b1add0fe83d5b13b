/*
 * Checks how a modification time is taken from response headers and how a download reports its
 * outcome. The first test feeds hand-built heads to the header reader. The second starts a local
 * HTTP server with one route per outcome, fetches each through a real agent, and compares the body
 * and time or the exact error.
 */
#include "sl_obs/download.hpp"

#include <gtest/gtest.h>

#include "sl_obs/seam.hpp"
#include "sl_testing/http_server.hpp"
#include "sl_testing/support.hpp"

namespace s3 = sl_nexrad::s3;

TEST(LastModifiedOf, FirstHeaderVisibleAsciiAndAnHttpDate) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> seam;
  };
  // With two headers the first one counts. The last two cases add a non-ASCII space and a control
  // byte to a valid date and must give no time, not a repaired one.
  const std::vector<Case> cases = {
      {{{"last-modified", "Tue, 20 Aug 2019 06:57:18 GMT"}}, "2019-08-20T06:57:18"},
      {{{"last-modified", "Tue, 20 Aug 2019 06:57:18 GMT"},
        {"last-modified", "Wed, 21 Aug 2019 06:57:18 GMT"}},
       "2019-08-20T06:57:18"},
      {{}, std::nullopt},
      {{{"last-modified", "yesterday"}}, std::nullopt},
      {{{"last-modified", "Tue, 20 Aug 2019 06:57:18 GMT\xC2\xA0"}}, std::nullopt},
      {{{"last-modified", "Tue, 20 Aug\x01 2019 06:57:18 GMT"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    s3::HttpHead head;
    head.status = 200;
    head.headers = c.headers;
    std::optional<s3::Instant> t = sl_obs::net::last_modified_of(head);
    // Stopping on a mismatch guarantees that c.seam holds a value whenever t does, which the
    // dereference below relies on.
    ASSERT_EQ(t.has_value(), c.seam.has_value());
    if (t) {
      EXPECT_EQ(sl_obs::seam::seam_time(*t), *c.seam);
    }
  }
}

TEST(GetWithLastModified, BodyTimeAndFailures) {
  // Proxy settings in the environment could send requests for the local server elsewhere, so they
  // are cleared before the agent is built.
  sl_testing::clear_proxy_env();
  sl_testing::HttpServer server;
  server.route("/ok", 200, "x", {{"Last-Modified", "Tue, 20 Aug 2019 06:57:18 GMT"}});
  server.route("/empty", 200, "");
  server.route("/missing", 404, "no");
  server.route("/cached", 304, "");
  // The range header says one byte of two, so this body is incomplete although it is not empty.
  server.route("/part", 206, "x", {{"Content-Range", "bytes 0-0/2"}});
  server.start();
  s3::HttpAgent agent = s3::build_agent();

  auto ok = sl_obs::net::get_with_last_modified(agent, server.url("/ok"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "x");
  ASSERT_TRUE(ok->last_modified);
  EXPECT_EQ(sl_obs::seam::seam_time(*ok->last_modified), "2019-08-20T06:57:18");

  auto missing = sl_obs::net::get_with_last_modified(agent, server.url("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "GET " + server.url("/missing") + " failed: http status: 404");
  EXPECT_EQ(missing.error().http_status, 404);

  // A 304 carries no body to return, so it is an error too, worded as an answer and not as a
  // failed request.
  auto cached = sl_obs::net::get_with_last_modified(agent, server.url("/cached"));
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error().message, "GET " + server.url("/cached") + " answered HTTP 304");

  auto part = sl_obs::net::get_with_last_modified(agent, server.url("/part"));
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message,
            "GET " + server.url("/part") + " answered HTTP 206 to a request for the whole body");
  EXPECT_EQ(part.error().http_status, 206);

  // Status 200 is not enough: an empty body is an error, so a successful result has content.
  auto empty = sl_obs::net::get_with_last_modified(agent, server.url("/empty"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, server.url("/empty") + " answered with an empty body");

  // userinfo is sent but never shown
  std::string with_user = "http://u:secret@" + server.base_url().substr(7) + "/missing";
  auto hidden = sl_obs::net::get_with_last_modified(agent, with_user);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message, "GET " + server.url("/missing") + " failed: http status: 404");
}
