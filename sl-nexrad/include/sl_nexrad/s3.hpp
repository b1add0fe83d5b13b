#pragma once
// The anonymous object-store client: ListObjectsV2 pages read strictly, the
// listing walk that follows continuation tokens, and the download cache that
// keeps each object below "<cache>/nexrad/<bucket>/".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_nexrad/agent.hpp"
#include "sl_nexrad/error.hpp"
#include "sl_nexrad/time.hpp"

namespace sl_nexrad::s3 {

// ---- where the store is reached ----

/// The object store's location. Production uses virtual-host addressing,
/// "{scheme}://{bucket}.{host}/"; a loopback test store has no per-bucket
/// names, so it takes path addressing, "{scheme}://{host}/{bucket}/".
struct S3Endpoint {
  /// Whether the bucket is the host's first label or the path's first segment.
  enum class Addressing { virtual_host, path };

  std::string scheme = "https";  ///< "https" in production; a loopback store is "http"
  std::string host;              ///< the store's host, with ":port" when it is not the scheme's own
  Addressing addressing = Addressing::virtual_host;

  /// The URL of the bucket's root, ending in "/".
  std::string bucket_root(std::string_view bucket) const;
};

/// The built-in store: https, the host fixed at build time, virtual-host addressing.
S3Endpoint builtin_s3_endpoint();

/// The namespace every ListObjectsV2 response declares on its root.
inline constexpr std::string_view kListNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// ---- one listing page ----

/// One listed object.
struct S3Object {
  std::string key;            ///< exactly as the page's Key holds it
  std::string last_modified;  ///< the LastModified text as sent, not parsed
  std::uint64_t size = 0;     ///< bytes
  bool operator==(const S3Object&) const = default;
};

/// One accepted ListObjectsV2 page.
struct S3ListPage {
  std::vector<S3Object> objects;          ///< in document order
  std::vector<std::string> prefixes;      ///< rolled-up prefixes; empty without a delimiter
  std::optional<std::string> next_token;  ///< present exactly when `truncated`
  bool truncated = false;
};

/// Reads one ListObjectsV2 body against the element schema and the request
/// (bucket, prefix, delimiter) that produced it; fails with the one message
/// of the first test the page does not pass, keeping nothing of it.
Result<S3ListPage> parse_s3_list_xml_with(std::string_view body, std::string_view bucket,
                                          std::string_view prefix,
                                          const std::optional<std::string>& delimiter);

/// Why a key cannot be placed segment by segment below its bucket's cache
/// directory (the end of a sentence "...which {}"), or nothing when it can.
std::optional<std::string> key_localization_fault(std::string_view key);

/// The one guard every bucket client holds a listed key to: the refusal of
/// a key of a listing for `prefix` that lies outside that prefix, is a
/// directory placeholder (ends in "/"), or that key_localization_fault
/// refuses (a leading "/", an empty, "." or ".." segment, a control
/// character, a backslash, a colon); nothing when the key may be used.
std::optional<Error> listed_key_refusal(std::string_view prefix, std::string_view key);

// ---- the listing walk ----

/// What a listing asks for.
struct S3ListRequest {
  std::string bucket;
  std::string prefix;  ///< may be empty
  std::optional<std::string> delimiter;
};

/// Every page of one listing, in page order.
struct S3Listing {
  std::vector<S3Object> objects;
  std::vector<std::string> prefixes;
  std::optional<Instant> listed_at;  ///< from the first page with a usable Date header
};

/// Keys asked for per page, the body cap of one page, and the most pages a walk reads.
inline constexpr int kListMaxKeys = 1000;
inline constexpr std::uint64_t kListPageLimit = 10'485'760;
inline constexpr int kListMaxPages = 10'000;

/// Lists the bucket under the prefix, anonymously, page after page until the
/// store says it is complete. Fails with the store's refusal, the page
/// reader's refusal, or, after "{url}: " (the page's request URL), the
/// walk's guards (no advance, loop, 10,000 pages), a body that is not UTF-8
/// or the client's own error; a failed walk returns nothing of its pages.
Result<S3Listing> list_s3(HttpAgent& agent, const S3Endpoint& endpoint,
                          const S3ListRequest& request);

/// Why a listing walk must stop at the continuation token `next` that page
/// `page_number` handed back, when it must: the same token it was fetched
/// with (no advance), a token already spent (a loop), or a page past the
/// 10,000-page cap. `sent` is the token the page was fetched with; `spent`
/// every token followed so far.
std::optional<std::string> listing_token_fault(int page_number, const std::string& next,
                                               const std::optional<std::string>& sent,
                                               const std::vector<std::string>& spent);

/// The URL of one ListObjectsV2 request: list-type, prefix, max-keys, then
/// the delimiter and the continuation token when present.
std::string list_request_url(const S3Endpoint& endpoint, const S3ListRequest& request,
                             const std::optional<std::string>& token);

/// The text percent-encoded for a query value: ASCII letters, digits and
/// "-._~" kept, every other byte "%XX" in upper-case hex.
std::string url_query_encode(std::string_view text);

/// An object key percent-encoded for a request path: as url_query_encode,
/// but "/" kept, so each segment is encoded on its own.
std::string url_path_encode(std::string_view key);

/// The refusal of an answer of 401 or 403 to an anonymous listing; it names
/// the bucket, the status and the prefix.
Error anonymous_access_refused(std::string_view bucket, std::string_view prefix, int status);

// ---- the download cache ----

/// One object brought into the cache.
struct DownloadedObject {
  std::filesystem::path path;  ///< as cached_volume_path built it
  std::string bytes;           ///< the whole content
  std::string sha256;          ///< of `bytes`, 64 lower-case hex digits
  bool from_cache = false;     ///< the cached file was reused and nothing downloaded
};

/// "<cache_root>/nexrad/<bucket>/<key segments>"; fails for a key that would
/// place the file anywhere but below the bucket's directory (a backslash, a
/// colon, a control character, a leading "/" or "." or any ".." segment, or
/// no segment at all).
Result<std::filesystem::path> cached_volume_path(const std::filesystem::path& cache_root,
                                                 std::string_view bucket, std::string_view key);

/// "<bucket_dir>/<key segments>", the placement every object cache uses;
/// fails as cached_volume_path does, naming the bucket and `bucket_dir`.
Result<std::filesystem::path> place_key(const std::filesystem::path& bucket_dir,
                                        std::string_view bucket, std::string_view key);

/// Whether `path` names (links followed) a regular file of exactly `size`
/// bytes: the test a cached copy must pass to be reused. Anything that
/// cannot be looked at is no copy.
bool is_cached_copy(const std::filesystem::path& path, std::uint64_t size);

/// The body cap of a download: the larger of the listed size plus 16 MiB
/// (saturating) and 64 MiB.
std::uint64_t download_body_limit(std::uint64_t listed_size);

/// Brings `object` of `bucket` into the cache and returns its content and
/// digest. With `reuse`, a cached regular file of the listed size is read
/// back instead of downloaded; the download asks for the bytes as published
/// and keeps only a whole 2xx answer. Fails with a refused key, "{url}: "
/// before the client's error or "http status: {}" for any other status, the
/// byte-count mismatch, or "{path}: " before the operating system's or the
/// atomic store's error; on failure a file already cached is left as it was.
Result<DownloadedObject> download_object(HttpAgent& agent, const S3Endpoint& endpoint,
                                         const std::filesystem::path& cache_root,
                                         std::string_view bucket, const S3Object& object,
                                         bool reuse);

}  // namespace sl_nexrad::s3
