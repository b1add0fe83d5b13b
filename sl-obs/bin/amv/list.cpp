/*
 * Runs the granule listing and reports it as one JSON record, with totals over the granules and an
 * entry for each, downloading none of them.
 */
#include "commands.hpp"
#include "sl_obs/record.hpp"

namespace sl_amv {

using sl_obs::record::Json;

Result<std::string> cmd_list(const Options& options, const sl_obs::Endpoints& endpoints) {
  auto listing = list_granules(options, endpoints.s3);
  if (!listing) return std::unexpected(listing.error());
  std::uint64_t total = 0;
  Json files = Json::array();
  for (const Granule& g : listing->granules) {
    total += g.bytes;
    files.push_back(granule_json(g));
  }
  const auto latency =
      largest_latency(listing->granules, [](const Granule& g) { return g.behind_scan_end_s; });
  Json j = Json::object();
  j["schema"] = kListSchema;
  // A window without granules is still a success: the status is EMPTY, the total 0 and the latency
  // null, as largest_latency finds nothing to compare.
  j["status"] = listing->granules.empty() ? "EMPTY" : "READY";
  j["bucket"] = listing->bucket;
  j["product"] = product_label(options);
  j["granules"] = listing->granules.size();
  j["total_bytes"] = total;
  j["latency_behind_real_time_s"] = sl_obs::record::or_null(latency);
  j["latency_basis"] = kLatencyBasis;
  j["files"] = std::move(files);
  return sl_obs::record::record_text(j);
}

}  // namespace sl_amv
