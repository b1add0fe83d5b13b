#pragma once
// The subcommands of sl_gnssro. Each takes the parsed options (and the
// endpoints when it uses the network) and returns its output text (a JSON
// record and a line feed) or the error main prints.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "sl_nexrad/agent.hpp"
#include "sl_obs/endpoints.hpp"
#include "sl_obs/seam.hpp"

namespace sl_gnssro {

/// The public bucket of level-2a occultation files.
inline constexpr std::string_view kBucket = "gnss-ro-data";
/// The CDAAC product the daily tarballs hold.
inline constexpr std::string_view kProduct = "atmPrf";

/// Record ids.
inline constexpr std::string_view kListSchema = "nimbo-obs.gnssro-list.v1";
inline constexpr std::string_view kFetchSchema = "nimbo-obs.gnssro-fetch.v1";
inline constexpr std::string_view kCdaacFetchSchema = "nimbo-obs.gnssro-cdaac-fetch.v1";
inline constexpr std::string_view kTableSchema = "nimbo-obs.gnssro-table.v1";
inline constexpr std::string_view kVerifySchema = "nimbo-obs.gnssro-verify.v1";

/// One listed object of the collection.
struct Listed {
  std::string key;
  std::uint64_t bytes = 0;
  std::optional<std::string> last_modified;  ///< seam_time text; absent when unreadable
};

/// One object brought into the cache by `fetch`.
struct Fetched {
  std::string key;
  std::uint64_t bytes = 0;
  std::optional<std::string> last_modified;
  std::string path;  ///< absolute_uri of the cache file
  std::string sha256;
  bool cache_hit = false;
  std::string fetched_at;
};

/// What list_files resolves a mission, center and day range to.
struct FileList {
  std::string collection;
  std::vector<Listed> objects;            ///< in byte order of the keys
  std::optional<std::string> latest_day;  ///< only when nothing was listed
};

/// Monotonic seconds since `start`, as records state durations.
using sl_obs::seam::seconds_since;

/// "contributed/v2.0/gnssro_{mission}_{center}_l2a/".
std::string collection_of(const Options& options);

/// Lists every day prefix of the range; when nothing is there, finds the
/// newest day prefix of the collection (three delimiter listings at most).
/// Fails with the day-range error or the listing's failure.
Result<FileList> list_files(const Options& options, const sl_obs::Endpoints& endpoints);

/// The list record of the range.
Result<std::string> cmd_list(const Options& options, const sl_obs::Endpoints& endpoints);

/// Downloads the listed objects (at most --limit) into the cache and returns
/// the fetch record. A range without objects is an error naming the
/// collection's newest day.
Result<std::string> cmd_fetch(const Options& options, const sl_obs::Endpoints& endpoints);

/// One daily tarball of the cdaac-fetch record.
struct CdaacFile {
  std::string mission;
  std::string day;
  std::string url;
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> last_modified;
  std::optional<std::string> fetched_at;
  bool cache_hit = false;
  std::optional<std::int64_t> latency_behind_day_end_s;
};

/// How long cdaac-fetch waits for another run that holds a cache file:
/// the four hours that run's download may take for its body.
inline constexpr std::chrono::milliseconds kCacheWaitBound{14'400'000};

/// A cdaac-fetch run's wait for another run's cache file: its bound, and
/// where the line goes that says it waits (empty: nowhere).
struct CacheWait {
  std::chrono::milliseconds bound = kCacheWaitBound;
  std::function<void(std::string_view line)> notice;
};

/// Downloads the daily atmPrf tarballs of every mission and day into
/// "<cache>/cdaac/<mission>/" with a ".sha256" sidecar each; a day the
/// archive answers with 404 is listed as missing. One run at a time looks
/// at and fetches a cache file (its hold): a second run says once that it
/// waits, "{file}: another run is writing this output; waiting for it
/// (process {pid}) for at most {bound}", then finds the first one's tarball
/// cached, or fails once the bound passes with "{file}: another run is
/// writing this output; gave up after waiting {bound}" ({bound} as "{n} s",
/// or "{n} ms" when not whole seconds).
Result<std::string> cmd_cdaac_fetch(const Options& options, const sl_obs::Endpoints& endpoints,
                                    const CacheWait& wait = {});

/// What one streamed download wrote.
struct Streamed {
  std::uint64_t bytes = 0;
  std::string sha256;
};

/// GETs `url` (the bytes as published, no content decoding) into
/// `cache_file` through an exclusively created partial file of a name no
/// other run uses (sl_store::atomic::temp_path_for), hashing
/// on the way; the partial file reaches disk and its length is compared with
/// `stated` before it is renamed into place, and the sidecar is written
/// atomically afterwards ("{sidecar}: {err}" when it cannot be). Without a
/// stated length the body must be a whole gzip stream (every member's
/// trailer checked) holding a whole tar archive (its end blocks there), else
/// "{url}: the body for {cache file} is no whole gzip stream ({why}); the
/// partial file was removed", or "... is no whole tar archive ({why}); ...".
/// On any failure the partial file is removed and the cache file is left as
/// it was (without its sidecar once the rename happened).
Result<Streamed> stream_download(sl_nexrad::s3::HttpAgent& agent, std::string_view url,
                                 const std::filesystem::path& cache_file,
                                 std::optional<std::uint64_t> stated);

/// The path with `suffix` appended to its last name; "object" stands in for
/// a last name that is missing, "." or "..", or not UTF-8.
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix);

/// Re-hashes --file against the table record --record.
Result<std::string> cmd_verify(const Options& options);

}  // namespace sl_gnssro
