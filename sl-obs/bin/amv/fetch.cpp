/*
 * Lists the granules the options select, brings them into the cache one after another and returns
 * the text of a JSON record about them. cmd_fetch checks every cache path first, then passes each
 * granule with one shared agent to fetch_one, which gives back the finished record entry. Errors
 * travel as values: the first one ends the run without a record, and files cached before it are
 * not removed here.
 */
#include <chrono>

#include "commands.hpp"
#include "dataloft/limits.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/seam.hpp"
#include "sl_sat/goes.hpp"
#include "sl_sat/s3.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"

namespace sl_amv {

namespace fs = std::filesystem;
namespace s3 = sl_nexrad::s3;
using sl_nexrad::s3::fail;

namespace {

Error nothing_selected(const Options& options) {
  const std::string satellite(
      sl_sat::goes::GoesSatellite::parse(options.satellite.value_or("")).as_str());
  return s3::boxed_error("no " + product_label(options) + " granules for " + satellite +
                         " in the window; GOES-16 publishes none after its 2025 replacement as "
                         "GOES-East, so name --satellite G19 (East) or G18 (West)");
}

// One granule into the cache, read back and hashed.
Result<FetchedGranule> fetch_one(s3::HttpAgent& agent, const s3::S3Endpoint& endpoint,
                                 const fs::path& cache_root, const Granule& granule,
                                 bool use_cache) {
  const s3::S3Object object{granule.key, granule.last_modified.value_or(""), granule.bytes};
  auto got =
      sl_sat::s3::download_object(agent, endpoint, granule.bucket, cache_root, object, use_cache);
  if (!got) return std::unexpected(got.error());
  // The digest comes from the file on disk, so a reused cached file is hashed just like a new one.
  auto bytes = sl_store::files::read_file(got->path, dataloft::kNetcdfFileCap);
  if (!bytes) {
    return fail("cannot re-read " + bytes.error().message(sl_nexrad::text::path_text(got->path)));
  }
  // The time is taken after the hashing, so on a cache hit it tells when the file was checked, not
  // when it was downloaded.
  return FetchedGranule{granule, sl_obs::absolute_uri(got->path), s3::hex_sha256(*bytes),
                        got->cache_hit, sl_obs::seam::seam_time(s3::now_utc())};
}

}  // namespace

Result<std::string> cmd_fetch(const Options& options, const sl_obs::Endpoints& endpoints) {
  auto listing = list_granules(options, endpoints.s3);
  if (!listing) return std::unexpected(listing.error());
  if (listing->granules.empty()) return std::unexpected(nothing_selected(options));
  const fs::path cache_root(options.cache.value_or(std::string(kDefaultCache)));
  // Every key must have its place in the cache before the first download,
  // so a refused key leaves nothing written.
  for (const Granule& g : listing->granules) {
    auto placed = sl_sat::s3::cached_object_path(cache_root, g.bucket, g.key);
    if (!placed) return std::unexpected(placed.error());
  }

  s3::HttpAgent agent = sl_sat::s3::build_agent();
  // The clock starts after the listing and the path checks, so wall_s covers the downloads, the
  // re-reading and the hashing.
  const auto started = std::chrono::steady_clock::now();
  FetchRecord record;
  record.schema = kFetchSchema;
  record.status = "READY";
  record.bucket = listing->bucket;
  record.product = product_label(options);
  for (const Granule& g : listing->granules) {
    auto fetched = fetch_one(agent, endpoints.s3, cache_root, g, !options.no_cache);
    if (!fetched) return std::unexpected(fetched.error());
    // Sums the listed sizes, cache hits included: two granules of 5 MB, one already cached, give
    // 10 MB and one hit.
    record.total_bytes += g.bytes;
    if (fetched->cache_hit) ++record.cache_hits;
    // Moves the entry away, so cache_hit has to be read before this.
    record.files.push_back(std::move(*fetched));
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  record.cache_dir = sl_obs::absolute_uri(cache_root);
  // Built from the listing's behind_scan_end_s, so the moment of this fetch does not enter into
  // it.
  record.latency_behind_real_time_s = largest_latency(
      record.files, [](const FetchedGranule& f) { return f.granule.behind_scan_end_s; });
  record.latency_basis = kLatencyBasis;
  record.wall_s = wall.count();
  return sl_obs::record::record_text(fetch_record_json(record));
}

}  // namespace sl_amv
