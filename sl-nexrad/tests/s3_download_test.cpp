/*
 * Exercises fetching one S3 object into a local cache, from the mapping of a key to a file path
 * through to the bytes, digest and errors handed back. Most tests load a fake store with an object
 * or a fixed answer, call the fixture's download helper, and then compare the result with the
 * files left on disk and the requests the store received. The request count tells a reused copy
 * from a new download. After a refused download, the tests check that an earlier copy survives and
 * that no temporary file stays behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/s3.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_testing/fake_store.hpp"
#include "sl_testing/raw_server.hpp"
#include "sl_testing/support.hpp"

using namespace sl_nexrad::s3;
namespace fs = std::filesystem;
using sl_testing::FakeStore;
using sl_testing::slurp;
using sl_testing::spit;

namespace {

const std::string kBucket = "gnss-ro-data";
// The two slashes matter: a first download has to create directories below the bucket's own before
// it can store the file.
const std::string kKey = "2024/001/x.nc";

// gtest builds a new fixture object for each test, so a copy cached by one test cannot be reused
// by the next.
class DownloadObject : public ::testing::Test {
 protected:
  // Proxy settings in the environment could send the requests for the local store somewhere else.
  void SetUp() override { sl_testing::clear_proxy_env(); }

  // Each call builds its own agent, so two downloads in one test share only the cache directory
  // and the store. Path addressing puts the bucket in the URL path and leaves the store's host and
  // port as they are.
  Result<DownloadedObject> download(const S3Object& object, bool reuse) {
    HttpAgent agent = build_agent();
    return download_object(agent, {"http", store.host(), S3Endpoint::Addressing::path},
                           cache.path(), kBucket, object, reuse);
  }

  // The expected path is put together by hand, not with cached_volume_path, so a wrong mapping
  // there cannot hide itself.
  fs::path cached(const std::string& key = kKey) const {
    return cache.path() / "nexrad" / kBucket / key;
  }

  // The object's URL, which begins the client's failures.
  std::string url_of(const std::string& key = kKey) const {
    // The key goes in unescaped, which equals the requested URL only for keys like kKey that need
    // no percent-encoding.
    return "http://" + store.host() + "/" + kBucket + "/" + key;
  }

  // Every file below the cache root, temporaries included.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    // The iterator throws when its root does not exist; a missing root simply counts as no files.
    if (!fs::exists(cache.path())) return out;
    for (const auto& e : fs::recursive_directory_iterator(cache.path())) {
      if (!e.is_directory()) out.push_back(e.path());
    }
    return out;
  }

  sl_testing::TempDir cache;
  FakeStore store;
};

}  // namespace

TEST(CachedVolumePath, PlacesKeySegmentsBelowTheBucket) {
  const fs::path root = "/cache";
  EXPECT_EQ(cached_volume_path(root, kBucket, kKey),
            fs::path("/cache/nexrad/gnss-ro-data/2024/001/x.nc"));
  // Empty and "." segments inside a key drop out, so "a//b" and "a/./b" both give the file of
  // "a/b". At the start of a key the same segments are refused, as the next test shows.
  EXPECT_EQ(cached_volume_path(root, "b", "a//b"), fs::path("/cache/nexrad/b/a/b"));
  EXPECT_EQ(cached_volume_path(root, "b", "a/./b"), fs::path("/cache/nexrad/b/a/b"));
  // The file name keeps the key's raw bytes; percent-encoding belongs to the request URL alone.
  EXPECT_EQ(cached_volume_path(root, "b", "a b+c"), fs::path("/cache/nexrad/b/a b+c"));
}

TEST(CachedVolumePath, RefusesKeysThatLeaveTheBucketDirectory) {
  // A ".." segment is refused even where the result would stay inside the bucket directory, as in
  // "a/../b". The key with a NUL byte is built with an explicit length of 3, because construction
  // from a plain literal would stop after "a".
  const std::vector<std::string> keys = {
      "a/../b", "../b", "./a", "a\\b", "c:d",           "a\nb", std::string("a\0b", 3),
      "a\x7f",  "",     "/",   "//",   "/2024/001/x.nc"};
  for (const std::string& key : keys) {
    auto path = cached_volume_path("/cache", "b", key);
    ASSERT_FALSE(path.has_value()) << sl_nexrad::text::quoted(key);
    EXPECT_EQ(path.error().message,
              "S3 key " + sl_nexrad::text::quoted(key) +
                  " does not name a file under the cache directory for s3://b/ (/cache/nexrad/b); "
                  "a key is localized one segment at a time, so a key whose segments walk back out "
                  "of that directory would put bucket bytes somewhere this client never offered "
                  "to manage, and nothing about the listing that carried it would say so");
  }
}

// The limit is the listed size plus 16 MiB, but at least 64 MiB: 1 MiB would give 17 and is raised
// to 64, while 100 MiB gives 116.
TEST(DownloadBodyLimit, IsListedSizePlusSlackWithAFloor) {
  const std::uint64_t mib = 1 << 20;
  EXPECT_EQ(download_body_limit(0), 64 * mib);
  EXPECT_EQ(download_body_limit(mib), 64 * mib);
  EXPECT_EQ(download_body_limit(100 * mib), 116 * mib);
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // Adding the slack this close to the top of the range would wrap round to a tiny limit, so the
  // sum stops at the maximum.
  EXPECT_EQ(download_body_limit(top - 5), top);
}

TEST_F(DownloadObject, DownloadsThenReusesBySize) {
  store.put(kBucket, kKey, "netcdf bytes");
  // The last field is the listed size, here the 12 bytes of "netcdf bytes". The middle one is the
  // listed time, and "t" shows that a download does not need it to be a date.
  auto first = download({kKey, "t", 12}, true);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_FALSE(first->from_cache);
  EXPECT_EQ(first->path, cached());
  EXPECT_EQ(first->bytes, "netcdf bytes");
  EXPECT_EQ(first->sha256, hex_sha256("netcdf bytes"));
  EXPECT_EQ(slurp(cached()), "netcdf bytes");
  EXPECT_EQ(files(), std::vector<fs::path>{cached()});

  auto second = download({kKey, "t", 12}, true);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_TRUE(second->from_cache);
  EXPECT_EQ(second->bytes, "netcdf bytes");
  EXPECT_EQ(second->sha256, first->sha256);
  // The count is still one: reuse is decided from the file on disk, without asking the store
  // whether the object has changed.
  EXPECT_EQ(store.requests().size(), 1u);
}

TEST_F(DownloadObject, DownloadsAgainWhenTheCopyCannotBeReused) {
  struct Case {
    std::string name;
    std::string cached_bytes;
    bool reuse;
  };
  // The first copy has 11 bytes where 12 are listed, so its size rules it out. The second has all
  // 12 bytes but other content, which the size check would accept, so only the reuse flag forces
  // the download.
  const std::vector<Case> cases = {
      {"one byte short", "netcdf byte", true},
      {"reuse off", "NETCDF BYTES", false},
  };
  store.put(kBucket, kKey, "netcdf bytes");
  for (const Case& c : cases) {
    spit(cached(), c.cached_bytes);
    // The store lives through all the cases, so each one compares with the count taken just before
    // it.
    const std::size_t before = store.requests().size();
    auto got = download({kKey, "t", 12}, c.reuse);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_FALSE(got->from_cache) << c.name;
    EXPECT_EQ(slurp(cached()), "netcdf bytes") << c.name;
    EXPECT_EQ(store.requests().size(), before + 1) << c.name;
  }
}

TEST_F(DownloadObject, ReusesOnlyRegularFiles) {
  // A directory of the cache file's name is no cached copy: the object is
  // downloaded, and the atomic store cannot put it in the directory's place.
  store.put(kBucket, kKey, "");
  // This makes the last path component itself a directory, not just its parents.
  fs::create_directories(cached());
  auto got = download({kKey, "t", 0}, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, cached().string() + ": i/o error: Is a directory (os error 21)");
  EXPECT_EQ(store.requests().size(), 1u);
  // The bytes had already arrived when the store step failed, so the temporary holding them must
  // be gone too. The directory in the way is not counted as a file.
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadObject, ReusesThroughALinkButReplacesAPipe) {
  store.put(kBucket, kKey, "fresh");
  // "kept!" and "fresh" are both five bytes long, so the size check passes through the link and
  // only the content tells which of them was returned.
  spit(cache / "elsewhere", "kept!");
  fs::create_directories(cached().parent_path());
  fs::create_symlink(cache / "elsewhere", cached());
  auto linked = download({kKey, "t", 5}, true);
  ASSERT_TRUE(linked.has_value()) << linked.error().message;
  EXPECT_TRUE(linked->from_cache);
  EXPECT_EQ(linked->bytes, "kept!");

  // A pipe of the listed size 0 is not a cached copy; reading it would block.
  fs::remove(cached());
  ASSERT_EQ(::mkfifo(cached().c_str(), 0600), 0);
  // A listed size of 0 also switches off the length check, which is why the five bytes of "fresh"
  // are accepted.
  auto piped = download({kKey, "t", 0}, true);
  ASSERT_TRUE(piped.has_value()) << piped.error().message;
  EXPECT_FALSE(piped->from_cache);
  EXPECT_TRUE(fs::is_regular_file(cached()));
  EXPECT_EQ(slurp(cached()), "fresh");
}

TEST_F(DownloadObject, DownloadsOverALinkThatLeadsNowhere) {
  // A link that loops names no existing file, so there is no copy to reuse;
  // the download replaces the link with the object.
  store.put(kBucket, kKey, "fresh");
  fs::create_directories(cached().parent_path());
  // The target is the link's own name, relative to its directory, so resolving it ends in an error
  // and not in a plain "no such file". That error has to count as having no copy.
  fs::create_symlink(cached().filename(), cached());
  auto got = download({kKey, "t", 5}, true);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_FALSE(got->from_cache);
  // The new file takes the place of the link itself; writing through the link would fail.
  EXPECT_FALSE(fs::is_symlink(cached()));
  EXPECT_EQ(slurp(cached()), "fresh");
  EXPECT_EQ(store.requests().size(), 1u);
}

TEST_F(DownloadObject, RefusesAShortBodyAndKeepsTheCachedCopy) {
  store.put(kBucket, kKey, "netcdf byte");
  // Three bytes do not match the listed 12, so this copy is not reused and the download really
  // runs.
  spit(cached(), "old");
  auto got = download({kKey, "t", 12}, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "downloaded byte count mismatch for 2024/001/x.nc: expected 12, got 11");
  EXPECT_EQ(slurp(cached()), "old");
  // A single file means that the 11 bytes received were not left behind under a temporary name.
  EXPECT_EQ(files(), std::vector<fs::path>{cached()});
}

// A listed 0 is taken as no length to check against, so 13 bytes are stored without a mismatch
// error.
TEST_F(DownloadObject, AcceptsAnyBodyForAListedSizeOfZero) {
  store.put(kBucket, kKey, "whatever came");
  auto got = download({kKey, "t", 0}, true);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(slurp(cached()), "whatever came");
}

TEST_F(DownloadObject, EncodesKeySegmentsInTheRequestPath) {
  const std::string key = "2024/a b+c.nc";
  store.put(kBucket, key, "xyz");
  auto got = download({key, "t", 3}, true);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->path, cached(key));
  EXPECT_EQ(slurp(cached(key)), "xyz");
  ASSERT_EQ(store.requests().size(), 1u);
  // Space and plus are escaped, but the slashes stay, since they separate the path segments.
  EXPECT_EQ(store.requests()[0].target, "/gnss-ro-data/2024/a%20b%2Bc.nc");
}

TEST_F(DownloadObject, RefusesAKeyBeforeAnyRequest) {
  for (const std::string& key :
       {std::string("../x"), std::string("a\rb"), std::string("a\0b", 3), std::string("/x.nc")}) {
    auto got = download({key, "t", 1}, true);
    ASSERT_FALSE(got.has_value()) << sl_nexrad::text::quoted(key);
    EXPECT_TRUE(got.error().message.starts_with("S3 key " + sl_nexrad::text::quoted(key) +
                                                " does not name a file under the cache directory"))
        << got.error().message;
  }
  // The key is checked before the network and the disk are touched, so a refused key leaves no
  // trace in either.
  EXPECT_TRUE(store.requests().empty());
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadObject, APartialAnswerIsNeverCached) {
  // Even a partial answer of exactly the listed size is only a piece.
  store.answer_object(kBucket, kKey, {206, "netcdf bytes", {{"Content-Range", "bytes 0-11/99"}}});
  auto got = download({kKey, "t", 12}, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            url_of() + ": http status: 206 (partial content) to a request for the whole body");
  EXPECT_EQ(got.error().http_status, 206);
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadObject, PassesTheClientsFailureOn) {
  store.answer_object(kBucket, kKey, {500, "busy", {}});
  auto got = download({kKey, "t", 4}, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, url_of() + ": http status: 500");
  // The status also travels as a number, so callers can tell a 404 from a 500 without reading the
  // message.
  EXPECT_EQ(got.error().http_status, 500);
  auto missing = download({"2024/001/none.nc", "t", 4}, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().http_status, 404);
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadObject, OnlyAWholeSuccessIsKept) {
  // Each answer has the listed length (or the listed size is 0), so only its
  // status can refuse it; the copy already cached stays.
  const std::vector<std::pair<int, std::string>> cases = {
      {304, ""}, {302, "moved page"}, {399, "odd page"}, {600, "odd status"}};
  for (const auto& [status, body] : cases) {
    store.answer_object(kBucket, kKey, {status, body, {}});
    for (std::uint64_t listed : {std::uint64_t{0}, std::uint64_t{body.size()}}) {
      // The old copy is written again in every round, so that a round which wrongly replaced it
      // cannot affect the next.
      spit(cached(), "old");
      auto got = download({kKey, "t", listed}, false);
      ASSERT_FALSE(got.has_value()) << status;
      EXPECT_EQ(got.error().message, url_of() + ": http status: " + std::to_string(status));
      EXPECT_EQ(got.error().http_status, status);
      EXPECT_EQ(slurp(cached()), "old") << status;
      EXPECT_EQ(files(), std::vector<fs::path>{cached()}) << status;
    }
  }
}

TEST_F(DownloadObject, ObjectsAreFetchedAsPublished) {
  // No accept-encoding is sent, and bytes a server encodes anyway are kept
  // as they came: they are the object, and its digest is theirs.
  const std::string gz = sl_testing::gzip_bytes("netcdf bytes");
  store.answer_object(kBucket, kKey, {200, gz, {{"Content-Encoding", "gzip"}}});
  // The listed size is that of the compressed bytes. A client that decoded the body would end up
  // with the 12 plain bytes and fail both the length check and the digest.
  auto got = download({kKey, "t", gz.size()}, false);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->bytes, gz);
  EXPECT_EQ(got->sha256, hex_sha256(gz));
  EXPECT_EQ(slurp(cached()), gz);
  ASSERT_EQ(store.requests().size(), 1u);
  EXPECT_FALSE(store.requests()[0].header("accept-encoding"));
}

TEST_F(DownloadObject, AStatedLengthPastMemoryReservesNothing) {
  // A listing and an answer that both state 2^60 bytes: the cap allows it,
  // so the buffer must grow only with the three bytes that came.
  const std::uint64_t huge = std::uint64_t{1} << 60;
  // A hand-written response is needed here because its Content-Length has to disagree with the
  // body that follows.
  sl_testing::RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(huge) +
                                    "\r\nConnection: close\r\n\r\nabc",
                                false});
  HttpAgent agent = build_agent();
  auto got = download_object(
      agent, {"http", "127.0.0.1:" + std::to_string(server.port()), S3Endpoint::Addressing::path},
      cache.path(), kBucket, {kKey, "t", huge}, false);
  // The connection closes after "abc", so the transfer fails with 2^60 - 3 bytes outstanding, and
  // the part received must not reach the cache.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "http://127.0.0.1:" + std::to_string(server.port()) + "/" +
                                     kBucket + "/" + kKey + ": transfer closed with " +
                                     std::to_string(huge - 3) + " bytes remaining to read");
  EXPECT_TRUE(files().empty());
}
