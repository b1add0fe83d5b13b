#pragma once
// The granule listing both `list` and `fetch` share: a satellite, product,
// band set and window turned into a bucket and hourly folders, every object
// key read as an ABI file name, filtered and sorted by key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"
#include "sl_nexrad/s3.hpp"
#include "sl_obs/record.hpp"

namespace sl_amv {

/// The product the listing defaults to.
inline constexpr std::string_view kDefaultProduct = "ABI-L2-DMWF";

/// One listed granule; its fields in this order are its record keys.
struct Granule {
  std::string key;
  std::string bucket;
  std::string satellite;  ///< the requested satellite's text form, "G16"
  std::uint8_t band = 0;
  std::string scan_start;  ///< seam_time, tenths dropped
  std::string scan_end;
  std::optional<std::string> last_modified;       ///< seam_time; absent when unreadable
  std::optional<std::int64_t> behind_scan_end_s;  ///< absent exactly with last_modified
  std::uint64_t bytes = 0;
};

/// The bucket and the granules it holds for the options, sorted by key.
struct GranuleListing {
  std::string bucket;
  std::vector<Granule> granules;
};

/// The product label: `--product` or the default, trimmed, ASCII upper-cased.
std::string product_label(const Options& options);

/// Lists the granules the options select (satellite, product, bands,
/// window). Fails with "--satellite is required (G16 / G17 / G18 / G19)",
/// "unsupported GOES satellite: {}", "--start is required", "--end is
/// required", the time parser's error, "--end {} precedes --start {}" or
/// the first listing error.
Result<GranuleListing> list_granules(const Options& options,
                                     const sl_nexrad::s3::S3Endpoint& endpoint);

/// The granule's nine record keys.
sl_obs::record::Json granule_json(const Granule& granule);

/// The largest present behind_scan_end_s, or absent.
template <class Range, class Latency>
std::optional<std::int64_t> largest_latency(const Range& items, Latency latency) {
  std::optional<std::int64_t> top;
  for (const auto& item : items) {
    const std::optional<std::int64_t> v = latency(item);
    if (v && (!top || *v > *top)) top = v;
  }
  return top;
}

}  // namespace sl_amv
