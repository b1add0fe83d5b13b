#pragma once
// The GOES bucket client of sl_amv: which bucket serves a satellite and
// which folder holds one hour of a product, a light ListObjectsV2 listing
// that searches the page text for the few tags it needs, and a download
// cache below "<cache>/satellite/<bucket>/" reused by size.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_nexrad/agent.hpp"
#include "sl_nexrad/error.hpp"
#include "sl_nexrad/s3.hpp"
#include "sl_nexrad/time.hpp"

namespace sl_sat::s3 {

using sl_nexrad::s3::Error;
using sl_nexrad::s3::HttpAgent;
using sl_nexrad::s3::Instant;
using sl_nexrad::s3::Result;
using sl_nexrad::s3::S3Endpoint;
using sl_nexrad::s3::S3Object;
using sl_nexrad::s3::url_query_encode;

// ---- naming ----

/// The bucket of a satellite text: "g16"/"goes16" (after trimming, folding
/// ASCII case and dropping every "-") gives "noaa-goes16", likewise 17 to
/// 19; a text beginning "noaagoes" is written "noaa-goes" plus the rest.
/// Fails with "unsupported GOES satellite: {}" (the text as given) for any
/// other text and for a result that is not a valid bucket name.
Result<std::string> bucket_for_satellite(std::string_view satellite);

/// Whether the text is a bucket name: [a-z0-9][a-z0-9.-]{1,61}[a-z0-9]
/// without "..".
bool is_bucket_name(std::string_view name);

/// "{product}/{year:04}/{day of year:03}/{hour:02}/" of the hour holding
/// `hour`; a product ending in M1 or M2 loses its last character.
std::string goes_hour_prefix(std::string_view product, Instant hour);

// ---- the listing ----

/// The body cap of one listing page, and the most pages one listing reads.
inline constexpr std::uint64_t kListPageLimit = 10'485'760;
inline constexpr int kListMaxPages = sl_nexrad::s3::kListMaxPages;

/// The agent of this client: the shared configuration with 300 s, not
/// 600 s, for reading a body.
HttpAgent build_agent();

/// The text of the first "<tag>...</tag>" element, the five predefined
/// entities decoded in one left-to-right pass; absent when there is none.
std::optional<std::string> extract_xml_tag(std::string_view text, std::string_view tag);

/// The objects of one page body: every "<Contents>" entry with a non-empty
/// Key, in body order; a Size that is no unsigned 64-bit decimal is 0, a
/// missing LastModified the empty text.
std::vector<S3Object> page_objects(std::string_view body);

/// Every object of the bucket under the prefix, page after page by
/// continuation token. Fails with "{url}: " (the page's request URL) before
/// the client's error (a status of 400 or more, a page over 10 MiB, a body
/// that is not UTF-8 without a text/* type) or the walk's guards (the same
/// token again, a token already spent, more than 10,000 pages), or with the
/// core's refusal of a listed key (listed_key_refusal: outside the prefix, a
/// leading "/", an empty, "." or ".." segment, a control character); a
/// failed listing returns nothing.
Result<std::vector<S3Object>> list_s3_objects(HttpAgent& agent, const S3Endpoint& endpoint,
                                              std::string_view bucket, std::string_view prefix);

// ---- the download cache ----

/// One object brought into the cache; the bytes are not kept.
struct DownloadedObject {
  std::string key;
  std::string last_modified;
  std::uint64_t size = 0;      ///< the listed size
  std::filesystem::path path;  ///< the cache file
  bool cache_hit = false;      ///< the cached file was reused, nothing downloaded
};

/// "<cache_root>/satellite/<bucket>/<key segments>"; fails for a key the
/// object cache refuses (a backslash, a colon, a control character, a
/// leading "/" or "." or any ".." segment, no segment at all).
Result<std::filesystem::path> cached_object_path(const std::filesystem::path& cache_root,
                                                 std::string_view bucket, std::string_view key);

/// The body cap of a download: the listed size plus 16 MiB (saturating),
/// but never less than 32 MiB.
std::uint64_t download_body_limit(std::uint64_t listed_size);

/// Makes sure `object` of `bucket` lies in the cache. With `use_cache`, a
/// regular file of the listed size is reused without reading it; otherwise
/// one GET (each key segment percent-encoded) asks for the bytes as
/// published and the atomic store writes a whole 2xx answer. Fails with a
/// refused bucket or key (before any request), "{url}: " before the client's
/// error or "http status: {}" for any other status, "downloaded byte count
/// mismatch for {}: expected {}, got {}" (nothing written), or "{path}: "
/// before the atomic store's error.
Result<DownloadedObject> download_object(HttpAgent& agent, const S3Endpoint& endpoint,
                                         std::string_view bucket,
                                         const std::filesystem::path& cache_root,
                                         const S3Object& object, bool use_cache);

}  // namespace sl_sat::s3
