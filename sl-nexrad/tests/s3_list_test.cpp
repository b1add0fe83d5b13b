/*
 * Exercises listing a bucket page by page: building the request URL, following continuation
 * tokens, and joining the pages into one listing or one error. The fake store answers either from
 * objects put into it or through a script called for each list request, which is how looping
 * tokens, odd dates and broken bodies are produced. The recorded requests show how many pages were
 * asked for and with which token. Many tests compare the whole error text, so a change to the
 * client's wording has to be made here too.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "sl_nexrad/s3.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_testing/fake_store.hpp"
#include "sl_testing/support.hpp"
#include "sl_testing/test_ca.hpp"

using namespace sl_nexrad::s3;
using sl_testing::FakeStore;
using sl_testing::ListQuery;
using sl_testing::StoreAnswer;

namespace {

class ListS3 : public ::testing::Test {
 protected:
  void SetUp() override { sl_testing::clear_proxy_env(); }

  S3Endpoint endpoint() const { return {"http", store.host(), S3Endpoint::Addressing::path}; }

  // Without a delimiter the listing is flat; with one, keys that share the next segment are folded
  // into a prefix.
  Result<S3Listing> list(const std::string& prefix,
                         std::optional<std::string> delimiter = std::nullopt) {
    HttpAgent agent = build_agent();
    return list_s3(agent, endpoint(), S3ListRequest{"bkt", prefix, std::move(delimiter)});
  }

  // The targets are in the order the store received them, so they also show the order in which
  // pages were walked.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : store.requests()) out.push_back(r.target);
    return out;
  }

  FakeStore store;
};

// A page of bucket "bkt" under the prefix with one object named after the
// token it answers, handing back `next`.
StoreAnswer token_page(const ListQuery& q, const std::optional<std::string>& next,
                       sl_testing::Headers headers = {}) {
  // The key records which request the page answered: under "p/" the first page holds "p/k-first"
  // and the page for token "t1" holds "p/k-t1".
  const std::string key = q.prefix + "k-" + q.token.value_or("first");
  return StoreAnswer{
      200, sl_testing::list_page_xml("bkt", q.prefix, q.delimiter, {{key, "t", "1"}}, {}, next),
      std::move(headers)};
}

}  // namespace

TEST(ListRequestUrl, EncodesQueryValuesInOrder) {
  // With no addressing given, the bucket becomes the first label of the host name.
  const S3Endpoint store{"https", "store.example"};
  EXPECT_EQ(
      list_request_url(store, {"gnss-ro-data", "2024/01/02/", std::nullopt}, std::nullopt),
      "https://gnss-ro-data.store.example/?list-type=2&prefix=2024%2F01%2F02%2F&max-keys=1000");
  // An empty prefix is still sent as "prefix=", while the delimiter and the token appear only when
  // there is one. The token's plus must become %2B, as a bare plus in a query is commonly read as
  // a space.
  EXPECT_EQ(list_request_url(store, {"b", "", std::string("/")}, std::string("a+b/c=")),
            "https://b.store.example/?list-type=2&prefix=&max-keys=1000&delimiter=%2F"
            "&continuation-token=a%2Bb%2Fc%3D");
  const S3Endpoint loopback{"http", "127.0.0.1:9", S3Endpoint::Addressing::path};
  EXPECT_EQ(list_request_url(loopback, {"b", "x", std::nullopt}, std::nullopt),
            "http://127.0.0.1:9/b/?list-type=2&prefix=x&max-keys=1000");
  const S3Endpoint builtin = builtin_s3_endpoint();
  EXPECT_EQ(builtin.scheme, "https");
  EXPECT_FALSE(builtin.host.empty());
  EXPECT_EQ(builtin.addressing, S3Endpoint::Addressing::virtual_host);
}

TEST(UrlEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(url_query_encode("az-AZ_09.~"), "az-AZ_09.~");
  // Encoding works byte by byte, so the two UTF-8 bytes of one accented letter give two escapes,
  // and a space is %20, not a plus.
  EXPECT_EQ(url_query_encode("a b/+=&%\xc3\xa9"), "a%20b%2F%2B%3D%26%25%C3%A9");
  // Unlike the query form, the path form leaves slashes alone, or the key would turn into a single
  // segment.
  EXPECT_EQ(url_path_encode("2024/a b+c?#.nc"), "2024/a%20b%2Bc%3F%23.nc");
}

TEST_F(ListS3, OnePageIsOneRequest) {
  store.put("bkt", "2024/01/02/a.nc", "aaaa", "2024-01-02T03:04:05.000Z");
  store.put("bkt", "2024/01/02/b.nc", "bb");
  // This key lies outside the prefix and must not show up in the listing.
  store.put("bkt", "2024/01/03/c.nc", "c");
  auto listing = list("2024/01/02/");
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  const std::vector<S3Object> want = {{"2024/01/02/a.nc", "2024-01-02T03:04:05.000Z", 4},
                                      {"2024/01/02/b.nc", "2024-05-20T20:00:00.000Z", 2}};
  EXPECT_EQ(listing->objects, want);
  EXPECT_TRUE(listing->prefixes.empty());
  // With no usable date from the store the listing time stays empty; the client's own clock is not
  // put in its place.
  EXPECT_FALSE(listing->listed_at.has_value());
  EXPECT_EQ(targets(),
            std::vector<std::string>{"/bkt/?list-type=2&prefix=2024%2F01%2F02%2F&max-keys=1000"});
}

TEST_F(ListS3, FollowsTokensAcrossPagesInOrder) {
  // The delimiter folds the two keys below "c/b/" into one prefix and "c/d/1" into another, which
  // leaves five entries. At two a page that makes three pages: c/a and c/b/, then c/c and c/d/,
  // then c/e.
  for (const char* key : {"c/a", "c/b/1", "c/b/2", "c/c", "c/d/1", "c/e"})
    store.put("bkt", key, "x");
  store.set_page_size(2);
  auto listing = list("c/", "/");
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  std::vector<std::string> keys;
  for (const S3Object& o : listing->objects) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"c/a", "c/c", "c/e"}));
  EXPECT_EQ(listing->prefixes, (std::vector<std::string>{"c/b/", "c/d/"}));
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"/bkt/?list-type=2&prefix=c%2F&max-keys=1000&delimiter=%2F",
                                      "/bkt/?list-type=2&prefix=c%2F&max-keys=1000&delimiter=%2F"
                                      "&continuation-token=t2",
                                      "/bkt/?list-type=2&prefix=c%2F&max-keys=1000&delimiter=%2F"
                                      "&continuation-token=t4"}));
}

TEST_F(ListS3, SendsTokenBytesEscaped) {
  store.script_listing([](const ListQuery& q) -> std::optional<StoreAnswer> {
    if (!q.token) return token_page(q, "a+b/c=");
    return token_page(q, std::nullopt);
  });
  auto listing = list("p/");
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  ASSERT_EQ(listing->objects.size(), 2u);
  // The store read the token back with its plus, slash and equals sign intact, so escaping it in
  // the URL lost nothing.
  EXPECT_EQ(listing->objects[1].key, "p/k-a+b/c=");
  EXPECT_TRUE(targets().at(1).ends_with("&continuation-token=a%2Bb%2Fc%3D")) << targets().at(1);
}

TEST_F(ListS3, StopsATokenThatDoesNotAdvanceOrLoops) {
  struct Case {
    std::string name;
    std::vector<std::string> tokens;  // handed back for the 1st, 2nd, ... request
    std::string message;              // after the URL of the last page
  };
  // In the first case request 2 sends "A" and gets "A" back, so comparing with the last token is
  // enough. In the second, request 3 sends "B" and gets "A", which differs from the token just
  // sent; only a record of all the tokens spent can catch it.
  const std::vector<Case> cases = {
      {"same token",
       {"A", "A"},
       "S3 listing did not advance: page 2 was fetched with continuation token \"A\" and handed "
       "back the same token. Following it re-reads the page just read; ignoring it drops every "
       "object after this page from the roster"},
      {"earlier token",
       {"A", "B", "A"},
       "S3 listing looped: page 3 handed back continuation token \"A\", which this walk has "
       "already spent. The listing is revisiting pages, so no roster it produces is complete"},
  };
  for (const Case& c : cases) {
    // A store of its own for each case lets the request count start from zero.
    FakeStore local;
    int served = 0;
    local.script_listing([&](const ListQuery& q) -> std::optional<StoreAnswer> {
      const std::size_t i = static_cast<std::size_t>(served++);
      // Once the tokens run out the page ends the listing, so a client that misses the loop
      // succeeds and fails the assertion below instead of running on.
      return token_page(q, i < c.tokens.size() ? std::optional(c.tokens[i]) : std::nullopt);
    });
    HttpAgent agent = build_agent();
    const S3Endpoint at{"http", local.host(), S3Endpoint::Addressing::path};
    const S3ListRequest request{"bkt", "p/", std::nullopt};
    auto listing = list_s3(agent, at, request);
    ASSERT_FALSE(listing.has_value()) << c.name;
    // The page that reveals the loop was fetched with the token before the last: "A" in the first
    // case, "B" in the second.
    const std::string last_page = list_request_url(at, request, c.tokens[c.tokens.size() - 2]);
    EXPECT_EQ(listing.error().message, last_page + ": " + c.message) << c.name;
    EXPECT_EQ(local.requests().size(), c.tokens.size()) << c.name;
  }
}

TEST_F(ListS3, RefusesToWalkPastTenThousandPages) {
  // Every page hands back a fresh token "t<n+1>", so only the page count stops the walk.
  store.script_listing([](const ListQuery& q) -> std::optional<StoreAnswer> {
    unsigned n = 0;
    // Parsing starts after the leading "t". The first request has no token, so n stays 0 and the
    // page hands back "t1".
    if (q.token) std::from_chars(q.token->data() + 1, q.token->data() + q.token->size(), n);
    return token_page(q, "t" + std::to_string(n + 1));
  });
  // Plain http needs no roots; a one-certificate root set keeps the agent
  // from copying the whole web-root bundle into each of the 10,000 transfers.
  AgentSettings settings;
  settings.trust_roots_pem = sl_testing::TestCa().cert_pem();
  HttpAgent agent = build_agent(settings);
  auto listing = list_s3(agent, endpoint(), {"bkt", "p/", std::nullopt});
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().message,
            list_request_url(endpoint(), {"bkt", "p/", std::nullopt}, std::string("t9999")) +
                ": S3 listing ran past 10000 pages and is still truncated; refusing rather than "
                "paginating without end");
  // Request 1 carries no token and request 10000 carries "t9999". That page is still read, but the
  // "t10000" it hands back is not followed.
  EXPECT_EQ(store.requests().size(), 10000u);
}

TEST_F(ListS3, TakesTheListingTimeFromTheFirstUsableDate) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> dates;  // per page; two pages
    std::optional<Instant> listed_at;
  };
  const auto may20 = civil_utc(2024, 5, 20, 20, 0, 0);
  // Only the HTTP date form counts. An ISO timestamp, or a good date with a DEL byte after it, is
  // passed over and not repaired.
  const std::vector<Case> cases = {
      {"second page", {std::nullopt, "Mon, 20 May 2024 20:00:00 GMT"}, may20},
      {"first page wins",
       {"Mon, 20 May 2024 20:00:00 GMT", "Tue, 21 May 2024 20:00:00 GMT"},
       may20},
      {"other form", {"2024-05-20T20:00:00Z", std::nullopt}, std::nullopt},
      {"not visible ASCII", {"Mon, 20 May 2024 20:00:00 GMT\x7f", std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeStore local;
    local.script_listing([&](const ListQuery& q) -> std::optional<StoreAnswer> {
      const std::size_t page = q.token ? 1 : 0;
      sl_testing::Headers headers;
      if (c.dates[page]) headers.emplace_back("Date", *c.dates[page]);
      return token_page(q, page == 0 ? std::optional<std::string>("t1") : std::nullopt, headers);
    });
    HttpAgent agent = build_agent();
    auto listing = list_s3(agent, {"http", local.host(), S3Endpoint::Addressing::path},
                           {"bkt", "p/", std::nullopt});
    ASSERT_TRUE(listing.has_value()) << c.name << ": " << listing.error().message;
    EXPECT_EQ(listing->listed_at, c.listed_at) << c.name;
    // An unusable date costs only the listing time; the objects of both pages are still returned.
    EXPECT_EQ(listing->objects.size(), 2u) << c.name;
  }
}

TEST_F(ListS3, ReportsFailingAnswers) {
  const std::string refusal_tail =
      " to an anonymous ListObjectsV2 for \"p/\". The bucket is not granting s3:ListBucket "
      "without credentials, so no window or retry will change the answer.";
  struct Case {
    int status;
    std::string message;
  };
  // The body is the same in each case, so the status alone picks the message. 401 and 403 are
  // explained as a refusal of anonymous listing, the others are merely reported, and 206 fails
  // although it is in the success range.
  const std::vector<Case> cases = {
      {403, "s3://bkt/ answered HTTP 403" + refusal_tail},
      {401, "s3://bkt/ answered HTTP 401" + refusal_tail},
      {404, "s3://bkt/ answered HTTP 404 to a ListObjectsV2 for \"p/\""},
      {500, "s3://bkt/ answered HTTP 500 to a ListObjectsV2 for \"p/\""},
      {206, "s3://bkt/ answered HTTP 206 to a ListObjectsV2 for \"p/\""},  // a piece of a page
  };
  for (const Case& c : cases) {
    store.script_listing([&](const ListQuery&) -> std::optional<StoreAnswer> {
      return StoreAnswer{c.status, "<Error><Code>AccessDenied</Code></Error>", {}};
    });
    auto listing = list("p/");
    ASSERT_FALSE(listing.has_value()) << c.status;
    EXPECT_EQ(listing.error().message, c.message);
    EXPECT_EQ(listing.error().http_status, c.status);
  }
}

TEST_F(ListS3, PassesBodyFailuresOnBeforeParsing) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The first body is one byte over the limit of 10485760 bytes, which is 10 MiB. In the second,
  // the opening tag takes up indexes 0 to 17, so the byte 0xff, which UTF-8 never uses, stands at
  // index 18.
  const std::vector<Case> cases = {
      {std::string(kListPageLimit + 1, ' '),
       "the response body is larger than request limit: 10485760"},
      {"<ListBucketResult>\xff</ListBucketResult>",
       "invalid utf-8 sequence of 1 bytes from index 18"},
  };
  for (const Case& c : cases) {
    store.script_listing([&](const ListQuery&) -> std::optional<StoreAnswer> {
      return StoreAnswer{200, c.body, {}};
    });
    auto listing = list("p/");
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(
        listing.error().message,
        list_request_url(endpoint(), {"bkt", "p/", std::nullopt}, std::nullopt) + ": " + c.message);
  }
}

// The first page was good and held one object, yet the caller gets only the error, because a
// partial listing could be mistaken for a complete one.
TEST_F(ListS3, AFailedPageDiscardsTheEarlierOnes) {
  store.script_listing([](const ListQuery& q) -> std::optional<StoreAnswer> {
    if (!q.token) return token_page(q, "t1");
    // This error arrives with status 200, so the client has to look at the root element of the
    // body before it takes the page for an empty listing.
    return StoreAnswer{200, "<Error><Code>SlowDown</Code><Message>later</Message></Error>", {}};
  });
  auto listing = list("p/");
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().message,
            "S3 did not return a ListObjectsV2 listing for bkt/p/ (code \"SlowDown\", message "
            "\"later\"); 60 bytes of body that is not a <ListBucketResult> is not a roster of zero "
            "objects");
}
