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
#include "sl_testing/support.hpp"

using namespace sl_nexrad::s3;
namespace fs = std::filesystem;
using sl_testing::FakeStore;
using sl_testing::slurp;
using sl_testing::spit;

namespace {

const std::string kBucket = "gnss-ro-data";
const std::string kKey = "2024/001/x.nc";

class DownloadObject : public ::testing::Test {
 protected:
  void SetUp() override { sl_testing::clear_proxy_env(); }

  Result<DownloadedObject> download(const S3Object& object, bool reuse) {
    HttpAgent agent = build_agent();
    return download_object(agent, {"http", store.host(), S3Endpoint::Addressing::path},
                           cache.path(), kBucket, object, reuse);
  }

  fs::path cached(const std::string& key = kKey) const {
    return cache.path() / "nexrad" / kBucket / key;
  }

  // Every file below the cache root, temporaries included.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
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
  EXPECT_EQ(cached_volume_path(root, "b", "a//b"), fs::path("/cache/nexrad/b/a/b"));
  EXPECT_EQ(cached_volume_path(root, "b", "a/./b"), fs::path("/cache/nexrad/b/a/b"));
  EXPECT_EQ(cached_volume_path(root, "b", "a b+c"), fs::path("/cache/nexrad/b/a b+c"));
}

TEST(CachedVolumePath, RefusesKeysThatLeaveTheBucketDirectory) {
  const std::vector<std::string> keys = {
      "a/../b", "../b", "./a", "a\\b", "c:d", "a\nb", std::string("a\0b", 3),
      "a\x7f",  "",     "/",   "//"};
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

TEST(DownloadBodyLimit, IsListedSizePlusSlackWithAFloor) {
  const std::uint64_t mib = 1 << 20;
  EXPECT_EQ(download_body_limit(0), 64 * mib);
  EXPECT_EQ(download_body_limit(mib), 64 * mib);
  EXPECT_EQ(download_body_limit(100 * mib), 116 * mib);
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(download_body_limit(top - 5), top);
}

TEST_F(DownloadObject, DownloadsThenReusesBySize) {
  store.put(kBucket, kKey, "netcdf bytes");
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
  EXPECT_EQ(store.requests().size(), 1u);
}

TEST_F(DownloadObject, DownloadsAgainWhenTheCopyCannotBeReused) {
  struct Case {
    std::string name;
    std::string cached_bytes;
    bool reuse;
  };
  const std::vector<Case> cases = {
      {"one byte short", "netcdf byte", true},
      {"reuse off", "NETCDF BYTES", false},
  };
  store.put(kBucket, kKey, "netcdf bytes");
  for (const Case& c : cases) {
    spit(cached(), c.cached_bytes);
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
  fs::create_directories(cached());
  auto got = download({kKey, "t", 0}, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "i/o error: Is a directory (os error 21)");
  EXPECT_EQ(store.requests().size(), 1u);
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadObject, ReusesThroughALinkButReplacesAPipe) {
  store.put(kBucket, kKey, "fresh");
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
  fs::create_symlink(cached().filename(), cached());
  auto got = download({kKey, "t", 5}, true);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_FALSE(got->from_cache);
  EXPECT_FALSE(fs::is_symlink(cached()));
  EXPECT_EQ(slurp(cached()), "fresh");
  EXPECT_EQ(store.requests().size(), 1u);
}

TEST_F(DownloadObject, RefusesAShortBodyAndKeepsTheCachedCopy) {
  store.put(kBucket, kKey, "netcdf byte");
  spit(cached(), "old");
  auto got = download({kKey, "t", 12}, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "downloaded byte count mismatch for 2024/001/x.nc: expected 12, got 11");
  EXPECT_EQ(slurp(cached()), "old");
  EXPECT_EQ(files(), std::vector<fs::path>{cached()});
}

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
  EXPECT_EQ(store.requests()[0].target, "/gnss-ro-data/2024/a%20b%2Bc.nc");
}

TEST_F(DownloadObject, RefusesAKeyBeforeAnyRequest) {
  for (const std::string& key :
       {std::string("../x"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto got = download({key, "t", 1}, true);
    ASSERT_FALSE(got.has_value()) << sl_nexrad::text::quoted(key);
    EXPECT_TRUE(got.error().message.starts_with("S3 key " + sl_nexrad::text::quoted(key) +
                                                " does not name a file under the cache directory"))
        << got.error().message;
  }
  EXPECT_TRUE(store.requests().empty());
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadObject, APartialAnswerIsNeverCached) {
  // Even a partial answer of exactly the listed size is only a piece.
  store.answer_object(kBucket, kKey, {206, "netcdf bytes", {{"Content-Range", "bytes 0-11/99"}}});
  auto got = download({kKey, "t", 12}, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "http status: 206 (partial content) to a request for the whole body");
  EXPECT_EQ(got.error().http_status, 206);
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadObject, PassesTheClientsFailureOn) {
  store.answer_object(kBucket, kKey, {500, "busy", {}});
  auto got = download({kKey, "t", 4}, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "http status: 500");
  EXPECT_EQ(got.error().http_status, 500);
  auto missing = download({"2024/001/none.nc", "t", 4}, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().http_status, 404);
  EXPECT_TRUE(files().empty());
}
