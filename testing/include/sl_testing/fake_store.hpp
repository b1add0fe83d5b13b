#pragma once
// A loopback object store for object-store tests: plain http on 127.0.0.1,
// buckets addressed in the path ("/<bucket>/<key>"). It answers ListObjectsV2
// requests over the objects put into it, page by page with continuation
// tokens, and GETs of those objects; a test can script any answer instead.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sl_testing/http_server.hpp"

namespace sl_testing {

/// One answer of the store.
struct StoreAnswer {
  int status = 200;
  std::string body = {};
  Headers headers = {};
  /// A body length to state instead of the body's own: the body is sent,
  /// then the connection closes short of the stated length.
  std::optional<std::size_t> stated = {};
};

/// A ListObjectsV2 request as the store read it (query values decoded).
struct ListQuery {
  std::string bucket;
  std::string prefix;
  std::optional<std::string> delimiter;
  std::optional<std::string> token;  ///< the continuation-token sent
  std::string target;                ///< path and query exactly as sent
};

/// One entry of a listing page.
struct PageObject {
  std::string key;
  std::string last_modified = "2024-05-20T20:00:00.000Z";
  std::string size;  ///< the Size text
};

/// A ListObjectsV2 page body: Name, Prefix, the Delimiter when given,
/// KeyCount (entries + prefixes), MaxKeys 1000, IsTruncated, Contents,
/// CommonPrefixes and NextContinuationToken when given; texts XML-escaped.
std::string list_page_xml(const std::string& bucket, const std::string& prefix,
                          const std::optional<std::string>& delimiter,
                          const std::vector<PageObject>& objects,
                          const std::vector<std::string>& prefixes = {},
                          const std::optional<std::string>& next_token = std::nullopt);

/// The store. It serves from construction until destruction.
class FakeStore {
 public:
  /// Scripts a listing answer; nullopt leaves the request to the store.
  using ListScript = std::function<std::optional<StoreAnswer>(const ListQuery&)>;

  FakeStore();
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  /// Adds (or replaces) an object; listings report its size and time.
  void put(const std::string& bucket, const std::string& key, std::string bytes,
           std::string last_modified = "2024-05-20T20:00:00.000Z");
  /// Serves a GET of the key with this answer instead of the object's bytes.
  void answer_object(const std::string& bucket, const std::string& key, StoreAnswer answer);
  /// Keys per listing page (default 1000).
  void set_page_size(std::size_t keys);
  /// A Date header for every listing answer the store builds itself.
  void set_date(std::string date);
  /// Scripts listing answers.
  void script_listing(ListScript script);

  /// "127.0.0.1:PORT", the host of a path-addressed endpoint.
  std::string host() const;
  /// Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sl_testing
