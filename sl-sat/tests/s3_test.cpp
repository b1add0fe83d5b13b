// The GOES bucket client against a loopback store: the tag search, the
// listing walk and its guards, and the download cache.

#include "sl_sat/s3.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sl_testing/fake_store.hpp"
#include "sl_testing/support.hpp"

using namespace sl_sat::s3;
namespace fs = std::filesystem;
using sl_testing::FakeStore;
using sl_testing::StoreAnswer;

namespace {

// With path addressing this name is the first segment of each request target, and it is also a
// folder in the cache.
const std::string kBucket = "noaa-goes16";

std::string entry(const std::string& inner) { return "<Contents>" + inner + "</Contents>"; }

// The content type can be chosen because it decides how the listing treats invalid UTF-8: text is
// repaired, XML is refused.
StoreAnswer xml(std::string body, std::string type = "application/xml") {
  return StoreAnswer{200, std::move(body), {{"Content-Type", std::move(type)}}};
}

// GoogleTest builds a new fixture for each test, so the scripted answers, the request log and the
// cache folder start afresh. Within one test they accumulate, which matters where requests are
// counted. The list and download helpers build a new agent on each call.
class GoesStore : public ::testing::Test {
 protected:
  // This has to happen before an agent is built, or a proxy set in the environment could catch the
  // loopback requests.
  void SetUp() override { sl_testing::clear_proxy_env(); }

  // Path addressing keeps the bucket out of the host name, which here is the loopback address and
  // port of the store.
  S3Endpoint endpoint() const { return {"http", store.host(), S3Endpoint::Addressing::path}; }

  Result<std::vector<S3Object>> list(const std::string& prefix = "P/") {
    HttpAgent agent = build_agent();
    return list_s3_objects(agent, endpoint(), kBucket, prefix);
  }

  Result<DownloadedObject> download(const S3Object& object, bool use_cache,
                                    const std::string& bucket = kBucket) {
    HttpAgent agent = build_agent();
    return download_object(agent, endpoint(), bucket, cache.path(), object, use_cache);
  }

  // Spells out the cache layout by hand instead of calling cached_object_path, so the downloads
  // are checked against a fixed expectation. It covers kBucket alone.
  fs::path cached(const std::string& key) const {
    return cache.path() / "satellite" / kBucket / key;
  }

  // The URL of a listing page or of an object, which begins their failures.
  std::string page_url(const std::optional<std::string>& token = std::nullopt) const {
    // The prefix is fixed to "P/", so this matches listings made with the default prefix of
    // list(). A token adds the continuation parameter for a later page.
    return sl_nexrad::s3::list_request_url(endpoint(), {kBucket, "P/", std::nullopt}, token);
  }
  std::string object_url(const std::string& key) const {
    // The key is not percent-encoded, so this suits keys made of plain characters.
    return "http://" + store.host() + "/" + kBucket + "/" + key;
  }

  // Counts what the store has received since the test began, listing pages as well as objects.
  std::size_t gets() const { return store.requests().size(); }

  FakeStore store;
  sl_testing::TempDir cache;
};

}  // namespace

TEST(ExtractXmlTag, FindsTheFirstElementAndDecodesOnce) {
  EXPECT_EQ(extract_xml_tag("<a>x</a><a>y</a>", "a"), "x");
  EXPECT_EQ(extract_xml_tag("<Key>a&amp;b</Key>", "Key"), "a&b");
  // Decoding runs once over the text, so the result may itself look like an entity. On the next
  // line, decoding the ampersand first and the rest afterwards would wrongly give "<".
  EXPECT_EQ(extract_xml_tag("<Key>&amp;amp;</Key>", "Key"), "&amp;");
  EXPECT_EQ(extract_xml_tag("<Key>&amp;lt;</Key>", "Key"), "&lt;");
  // The predefined XML entities are decoded; an unknown one, or one without its semicolon, stays
  // as it stands.
  EXPECT_EQ(extract_xml_tag("<K>&lt;&gt;&quot;&apos;&nbsp;&amp</K>", "K"), "<>\"'&nbsp;&amp");
  EXPECT_EQ(extract_xml_tag("<K> x </K>", "K"), " x ");
  EXPECT_EQ(extract_xml_tag("<K></K>", "K"), "");
  // The opening tag is matched literally as "<K>", so an attribute, a blank or the self-closing
  // form hides the element.
  EXPECT_EQ(extract_xml_tag("<K a=\"1\">x</K>", "K"), std::nullopt);
  EXPECT_EQ(extract_xml_tag("<K/>", "K"), std::nullopt);
  EXPECT_EQ(extract_xml_tag("<K >x</K>", "K"), std::nullopt);
  EXPECT_EQ(extract_xml_tag("<K>x", "K"), std::nullopt);
  // The closing tag is looked for after the opening one, so a pair in the wrong order is no
  // element.
  EXPECT_EQ(extract_xml_tag("</K><K>", "K"), std::nullopt);
}

TEST(PageObjects, CutsTheContentsEntries) {
  // Keys outside a Contents entry are ignored, and an entry whose key is empty or absent is
  // dropped. A size that does not parse becomes 0: "12a" does, and so does 18446744073709551616,
  // which is one more than 64 bits hold. The last entry has no closing tag and still yields its
  // key.
  const std::string body =
      "<Name>b</Name><Key>outside</Key>" +
      entry("<Key>a</Key><LastModified>t</LastModified><Size>12</Size>") +
      entry("<Key>b</Key><Size>12a</Size>") + entry("<Key></Key><Size>1</Size>") +
      entry("<Size>1</Size>") + entry("<Key>c</Key><Size>+7</Size>") +
      entry("<Key>d</Key><Size>18446744073709551616</Size>") + "<Contents><Key>e</Key>";
  const std::vector<S3Object> want = {
      {"a", "t", 12}, {"b", "", 0}, {"c", "", 7}, {"d", "", 0}, {"e", "", 0}};
  EXPECT_EQ(page_objects(body), want);
  EXPECT_TRUE(page_objects("no entries").empty());
}

TEST_F(GoesStore, OnePageIsOneRequestWithThePrefixEncoded) {
  const std::string p = "ABI-L2-DMWF/2023/365/12/";
  store.script_listing([&](const sl_testing::ListQuery&) {
    return xml(
        entry("<Key>" + p + "k1</Key><Size>1</Size>") + entry("<Key>" + p + "a&amp;b</Key>") +
        entry("<Key>" + p + "k3</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified>"));
  });
  auto objects = list(p);
  ASSERT_TRUE(objects.has_value()) << objects.error().message;
  const std::vector<S3Object> want = {
      {p + "k1", "", 1}, {p + "a&b", "", 0}, {p + "k3", "2024-01-01T00:00:00.000Z", 0}};
  EXPECT_EQ(*objects, want);
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The prefix is a query value, so its slashes become %2F. The answer carried no continuation
  // token, which ends the walk after this one request.
  EXPECT_EQ(requests[0].target,
            "/noaa-goes16/?list-type=2&prefix=ABI-L2-DMWF%2F2023%2F365%2F12%2F&max-keys=1000");
}

TEST_F(GoesStore, FollowsTheTokenEncodedAndKeepsPageOrder) {
  store.script_listing([](const sl_testing::ListQuery& q) {
    if (!q.token)
      return xml(entry("<Key>P/z</Key>") +
                 "<NextContinuationToken>a/b+c=&amp;</NextContinuationToken>");
    return xml(entry("<Key>P/a</Key>"));
  });
  auto objects = list();
  ASSERT_TRUE(objects.has_value()) << objects.error().message;
  ASSERT_EQ(objects->size(), 2u);
  // Objects stay in the order the pages delivered them: "P/z" from page 1 remains ahead of "P/a"
  // from page 2.
  EXPECT_EQ((*objects)[0].key, "P/z");
  EXPECT_EQ((*objects)[1].key, "P/a");
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The token is first decoded from XML, turning "&amp;" into "&", and then percent-encoded for
  // the query. Sending the raw text would name a different token.
  EXPECT_TRUE(requests[1].target.ends_with("&continuation-token=a%2Fb%2Bc%3D%26"))
      << requests[1].target;
}

TEST_F(GoesStore, WalksTheStoresOwnPages) {
  // Each object's body is its own key, so its listed size is the key's length, 3 for "P/a". "Q/x"
  // lies outside the prefix and must not appear.
  for (const std::string key : {"P/a", "P/b", "P/c", "P/d", "P/e", "Q/x"})
    store.put(kBucket, key, key);
  store.set_page_size(2);
  auto objects = list();
  ASSERT_TRUE(objects.has_value()) << objects.error().message;
  std::vector<std::string> keys;
  for (const S3Object& o : *objects) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"P/a", "P/b", "P/c", "P/d", "P/e"}));
  EXPECT_EQ((*objects)[0].size, 3u);
  // Five matching keys in pages of two make 2 + 2 + 1, hence three requests.
  EXPECT_EQ(gets(), 3u);
}

TEST_F(GoesStore, InvalidUtf8IsLossyOnlyForText) {
  const std::string body = entry("<Key>P/a\xFF</Key>");
  store.script_listing([&](const sl_testing::ListQuery&) { return xml(body, "text/plain"); });
  auto lossy = list();
  ASSERT_TRUE(lossy.has_value()) << lossy.error().message;
  ASSERT_EQ(lossy->size(), 1u);
  // The stray byte 0xFF has become U+FFFD, whose UTF-8 form is these three bytes.
  EXPECT_EQ((*lossy)[0].key, "P/a\xEF\xBF\xBD");

  store.script_listing([&](const sl_testing::ListQuery&) { return xml(body); });
  auto refused = list();
  ASSERT_FALSE(refused.has_value());
  // Index 18 is the offset of the bad byte in the body: 10 for "<Contents>", 5 for "<Key>" and 3
  // for "P/a".
  EXPECT_EQ(refused.error().message,
            page_url() + ": invalid utf-8 sequence of 1 bytes from index 18");
}

TEST_F(GoesStore, FailingAnswersEndTheListing) {
  // Page 1 succeeds and page 2 is refused. The whole listing then fails, and the key already read
  // from page 1 is not returned.
  store.script_listing([](const sl_testing::ListQuery& q) -> std::optional<StoreAnswer> {
    if (!q.token)
      return xml(entry("<Key>P/a</Key>") + "<NextContinuationToken>t</NextContinuationToken>");
    return StoreAnswer{403, "<Error>AccessDenied</Error>", {}};
  });
  auto denied = list();
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message, page_url("t") + ": http status: 403");
  EXPECT_EQ(denied.error().http_status, 403);

  // One byte over the limit is refused, while the later script with exactly kListPageLimit bytes
  // passes. Those blanks hold no entries, so that listing succeeds.
  store.script_listing(
      [](const sl_testing::ListQuery&) { return xml(std::string(kListPageLimit + 1, ' ')); });
  auto big = list();
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message,
            page_url() + ": the response body is larger than request limit: 10485760");

  store.script_listing(
      [](const sl_testing::ListQuery&) { return xml(std::string(kListPageLimit, ' ')); });
  EXPECT_TRUE(list().has_value());
}

TEST_F(GoesStore, StopsAtATokenAlreadySent) {
  struct Case {
    std::vector<std::string> tokens;  // handed back by pages 1, 2, ...
    std::string starts;               // after the URL of the last page
  };
  // In the first two rows page 2 hands back the token it was fetched with, and an empty token
  // counts as a token. In the third, page 3 was fetched with "b" and hands back "a", which had
  // already fetched page 2.
  const std::vector<Case> cases = {
      {{"x", "x"}, "S3 listing did not advance: page 2 was fetched with continuation token \"x\""},
      {{"", ""}, "S3 listing did not advance: page 2 was fetched with continuation token \"\""},
      {{"a", "b", "a"}, "S3 listing looped: page 3 handed back continuation token \"a\""},
  };
  for (const Case& c : cases) {
    std::size_t page = 0;
    store.script_listing([&](const sl_testing::ListQuery&) {
      // Once the table runs out, pages carry no token, so a walk that missed the repeat would end
      // and fail the assertion below instead of running on.
      if (page >= c.tokens.size()) return xml("");
      return xml("<NextContinuationToken>" + c.tokens[page++] + "</NextContinuationToken>");
    });
    auto objects = list();
    ASSERT_FALSE(objects.has_value());
    // The last token handed back is not sent again, so the last page fetched carries the one
    // before it: "b" for a, b, a.
    const std::string last_page = page_url(c.tokens[c.tokens.size() - 2]);
    EXPECT_TRUE(objects.error().message.starts_with(last_page + ": " + c.starts))
        << objects.error().message;
  }
}

TEST_F(GoesStore, ListedKeysPassTheCoreGuard) {
  // A key the core guard refuses ends the listing with its refusal; the
  // listing never hands it to the cache, where "/P/x" would take the slot
  // of "P/x".
  const std::string leading = "/ABI-L2-DMWF/2024/001/00/x.nc";
  const std::vector<std::string> keys = {leading,
                                         "OTHER/x.nc",
                                         "ABI-L2-DMWF/a//b.nc",
                                         "ABI-L2-DMWF/./b.nc",
                                         "ABI-L2-DMWF/../b.nc",
                                         "ABI-L2-DMWF/a\x01b.nc",
                                         "ABI-L2-DMWF/dir/"};
  for (const std::string& key : keys) {
    store.script_listing([&](const sl_testing::ListQuery&) {
      // A good key comes first, to show that one refused key fails the listing as a whole and is
      // not just skipped.
      return xml(entry("<Key>ABI-L2-DMWF/ok.nc</Key>") + entry("<Key>" + key + "</Key>"));
    });
    auto objects = list("ABI-L2-DMWF/");
    ASSERT_FALSE(objects.has_value()) << key;
    EXPECT_EQ(objects.error().message,
              sl_nexrad::s3::listed_key_refusal("ABI-L2-DMWF/", key)->message);
  }
  // An empty prefix matches any key, so here the leading slash itself must cause the refusal.
  // Under "ABI-L2-DMWF/" the same key would fail the prefix test too.
  store.script_listing(
      [&](const sl_testing::ListQuery&) { return xml(entry("<Key>" + leading + "</Key>")); });
  auto objects = list("");
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(objects.error().message,
            "S3 listing for \"\" returned key \"" + leading +
                "\", which begins with '/', which localizes to a path from the filesystem root "
                "rather than to one under the cache. A listed key is localized one segment at a "
                "time into the cache directory, so a key that names its way out of that directory "
                "is a key this client will not localize: the bytes it would write land outside "
                "the cache root, or in another bucket's slot inside it, and every other check the "
                "roster makes of a key -- the prefix it starts with, the volume name it ends with "
                "-- passes on one of these");
}

TEST(CachedObjectPath, PlacesKeysBelowTheBucketWithTheCacheGuard) {
  EXPECT_EQ(cached_object_path("/c", "noaa-goes19", "P/2024/001/00/x.nc"),
            fs::path("/c/satellite/noaa-goes19/P/2024/001/00/x.nc"));
  // The length is passed for the key with a zero byte because a plain literal would end at that
  // byte. Backslash and colon are refused too, whatever the platform's own separators are.
  for (const std::string& key :
       std::vector<std::string>{"../x", "a/../../x", "./a", "a\\b", "c:d", "a\tb",
                                std::string("a\0b", 3), "", "/", "/P/x.nc"}) {
    auto path = cached_object_path("/c", "noaa-goes19", key);
    ASSERT_FALSE(path.has_value()) << key;
    EXPECT_NE(path.error().message.find("s3://noaa-goes19/"), std::string::npos);
  }
}

TEST(DownloadBodyLimit, IsListedSizePlusSlackWithAFloor) {
  // The limit is the listed size plus 16,777,216, but at least 33,554,432. The two meet at a size
  // of 16,777,216, and one byte more lifts the limit by one. Near the top of the range the sum
  // stops at UINT64_MAX instead of wrapping to a tiny limit.
  EXPECT_EQ(download_body_limit(0), 33'554'432u);
  EXPECT_EQ(download_body_limit(16'777'216), 33'554'432u);
  EXPECT_EQ(download_body_limit(16'777'217), 33'554'433u);
  EXPECT_EQ(download_body_limit(UINT64_MAX - 1), UINT64_MAX);
}

TEST_F(GoesStore, AHitOfTheListedSizeSendsNothing) {
  // The store holds no such object, so the file on disk is the sole source. A hit is decided by
  // length: five bytes match the listed size, whatever they contain.
  sl_testing::spit(cached("k/x.nc"), "12345");
  auto got = download({"k/x.nc", "lm", 5}, true);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->cache_hit);
  EXPECT_EQ(got->size, 5u);
  EXPECT_EQ(got->key, "k/x.nc");
  EXPECT_EQ(got->last_modified, "lm");
  EXPECT_EQ(got->path, cached("k/x.nc"));
  EXPECT_EQ(gets(), 0u);
}

TEST_F(GoesStore, AnotherLengthOrNoCacheFlagReplacesTheFile) {
  store.put(kBucket, "k/x.nc", "abcdef");
  // Five cached bytes against a listed size of 6 make this a miss, even with the cache allowed.
  sl_testing::spit(cached("k/x.nc"), "12345");
  auto other = download({"k/x.nc", "", 6}, true);
  ASSERT_TRUE(other.has_value()) << other.error().message;
  EXPECT_FALSE(other->cache_hit);
  EXPECT_EQ(sl_testing::slurp(cached("k/x.nc")), "abcdef");

  // This file has the right length but the wrong bytes, so a cache lookup would accept it. Passing
  // false for use_cache forces the second request.
  sl_testing::spit(cached("k/x.nc"), "zzzzzz");
  auto forced = download({"k/x.nc", "", 6}, false);
  ASSERT_TRUE(forced.has_value()) << forced.error().message;
  EXPECT_FALSE(forced->cache_hit);
  EXPECT_EQ(sl_testing::slurp(cached("k/x.nc")), "abcdef");
  EXPECT_EQ(gets(), 2u);
  EXPECT_EQ(store.requests()[0].target, "/noaa-goes16/k/x.nc");
}

TEST_F(GoesStore, SizeZeroTakesAnyBody) {
  store.put(kBucket, "k/y.nc", "hello");
  auto got = download({"k/y.nc", "", 0}, true);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // A listing without a usable size gives 0, so 0 skips the length check. The result repeats the
  // listed size, not the five bytes received.
  EXPECT_EQ(got->size, 0u);
  EXPECT_EQ(sl_testing::slurp(cached("k/y.nc")), "hello");
}

TEST_F(GoesStore, AShortBodyWritesNothing) {
  store.put(kBucket, "k/z.nc", "123456789");
  auto got = download({"k/z.nc", "", 10}, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "downloaded byte count mismatch for k/z.nc: expected 10, got 9");
  // The length is checked before anything is created on disk, so not even the folder exists.
  EXPECT_FALSE(fs::exists(cache.path() / "satellite"));

  // Three bytes do not match the listed 10, so the old file is no hit, yet the failed fetch must
  // leave it in place.
  sl_testing::spit(cached("k/z.nc"), "old");
  EXPECT_FALSE(download({"k/z.nc", "", 10}, true).has_value());
  EXPECT_EQ(sl_testing::slurp(cached("k/z.nc")), "old");
}

TEST_F(GoesStore, RefusedKeysAndBucketsSendNothing) {
  for (std::string key : {"../../etc/x", "a/../b", "a\\b", "a\nb"}) {
    auto got = download({key, "", 1}, true);
    ASSERT_FALSE(got.has_value()) << key;
  }
  // The bucket is a segment of both the URL and the cache path, so it is checked before a request
  // or a folder is made, just as the key is.
  for (std::string bucket : {"noaa-goes/../x", "A", "x..y"}) {
    auto got = download({"k", "", 1}, true, bucket);
    ASSERT_FALSE(got.has_value()) << bucket;
  }
  EXPECT_EQ(gets(), 0u);
  EXPECT_FALSE(fs::exists(cache.path() / "satellite"));
}

TEST_F(GoesStore, EncodesEachKeySegment) {
  store.put(kBucket, "d e/f+g.nc", "x");
  auto got = download({"d e/f+g.nc", "", 1}, true);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // In the path the slash stays a separator and each segment is encoded on its own: the blank
  // becomes %20 and the plus %2B.
  EXPECT_EQ(store.requests().at(0).target, "/noaa-goes16/d%20e/f%2Bg.nc");
}

TEST_F(GoesStore, ADirectoryAtTheCachePathIsNoHit) {
  store.put(kBucket, "k/dir", "x");
  fs::create_directories(cached("k/dir"));
  // 4096 is a size that many Linux file systems report for a small directory, so a hit test on
  // size alone could accept it. The one request counted below shows that it was not taken as a
  // hit.
  auto got = download({"k/dir", "", 4096}, true);
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(gets(), 1u);
}

TEST_F(GoesStore, OnlyAWholeSuccessIsKept) {
  // Each answer has the listed length, so only its status can refuse it.
  const std::vector<std::pair<int, std::string>> cases = {
      {304, ""}, {302, "moved page"}, {399, "odd page"}, {600, "odd status"}};
  for (const auto& [status, body] : cases) {
    const std::string key = "k/s" + std::to_string(status);
    store.answer_object(kBucket, key, StoreAnswer{status, body, {}});
    sl_testing::spit(cached(key), "old");
    // A redirect, a 304 and codes outside the usual classes are all failures here, and the old
    // file must survive each of them.
    auto got = download({key, "", body.size()}, false);
    ASSERT_FALSE(got.has_value()) << status;
    EXPECT_EQ(got.error().message, object_url(key) + ": http status: " + std::to_string(status));
    EXPECT_EQ(got.error().http_status, status);
    EXPECT_EQ(sl_testing::slurp(cached(key)), "old") << status;
  }
}

TEST_F(GoesStore, ObjectsAreFetchedAsPublished) {
  // No accept-encoding is sent, and bytes a server encodes anyway are kept
  // as they came: they are the object.
  const std::string gz = sl_testing::gzip_bytes("granule bytes");
  store.answer_object(kBucket, "k/g.nc", StoreAnswer{200, gz, {{"Content-Encoding", "gzip"}}});
  // The listed size is that of the gzip bytes. Unpacking them would change the length as well as
  // the content that is stored.
  auto got = download({"k/g.nc", "", gz.size()}, false);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(sl_testing::slurp(cached("k/g.nc")), gz);
  ASSERT_EQ(store.requests().size(), 1u);
  EXPECT_FALSE(store.requests()[0].header("accept-encoding"));
}

TEST_F(GoesStore, FailingDownloadsKeepTheCachedFile) {
  store.answer_object(kBucket, "k/e", StoreAnswer{404, "NoSuchKey", {}});
  // The single byte matches the listed size of 1, so the length check would let it through and the
  // status 206 has to refuse it.
  store.answer_object(kBucket, "k/p", StoreAnswer{206, "x", {}});
  sl_testing::spit(cached("k/e"), "old");
  auto missing = download({"k/e", "", 1}, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, object_url("k/e") + ": http status: 404");
  EXPECT_EQ(sl_testing::slurp(cached("k/e")), "old");
  auto partial = download({"k/p", "", 1}, false);
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(
      partial.error().message,
      object_url("k/p") + ": http status: 206 (partial content) to a request for the whole body");
  EXPECT_FALSE(fs::exists(cached("k/p")));
}
