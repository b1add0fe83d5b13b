/*
 * Turns the options into a key-sorted list of bucket objects, and each of those into a JSON
 * record. The satellite, its bucket and the window are settled first, so a bad one fails before
 * the HTTP agent is built. Then each hourly folder the window touches is listed, and the keys that
 * parse as ABI names and pass the filter become granules. The filter has to run before the
 * conversion, which reads the name's channel without testing that it is there.
 */
#include "granules.hpp"

#include <algorithm>
#include <chrono>

#include "sl_nexrad/text.hpp"
#include "sl_obs/seam.hpp"
#include "sl_obs/table_command.hpp"
#include "sl_sat/goes.hpp"
#include "sl_sat/s3.hpp"

namespace sl_amv {

namespace s3 = sl_nexrad::s3;
namespace goes = sl_sat::goes;
namespace text = sl_nexrad::text;
using sl_nexrad::s3::fail;
using sl_nexrad::s3::Instant;
using sl_obs::seam::seam_time;

namespace {

using sl_obs::table_command::Window;

// Whether a parsed name is one the options ask for, tested in this order:
// the satellite, a channel, the band list, the scan start in the window.
bool wanted(const goes::GoesAbiFilename& name, const goes::GoesSatellite& satellite,
            const Options& options, const Window& window) {
  if (name.satellite != satellite || !name.channel) return false;
  if (options.bands && std::find(options.bands->begin(), options.bands->end(), *name.channel) ==
                           options.bands->end()) {
    return false;
  }
  // Both ends are inclusive. The folders hold whole hours, so this test is what drops a scan of
  // 18:10 when the window starts at 18:30.
  return window.start <= name.scan_start && name.scan_start <= window.end;
}

Granule granule_of(const s3::S3Object& object, const std::string& bucket,
                   const goes::GoesSatellite& satellite, const goes::GoesAbiFilename& name) {
  Granule g{object.key,
            bucket,
            std::string(satellite.as_str()),
            *name.channel,
            seam_time(name.scan_start),
            seam_time(name.scan_end),
            std::nullopt,
            std::nullopt,
            object.size};
  // A timestamp that does not parse keeps the granule and leaves both optional fields absent. The
  // lag is taken from the parsed instants, not from the texts, which have lost their tenths.
  if (std::optional<Instant> modified = s3::parse_s3_timestamp(object.last_modified)) {
    g.last_modified = seam_time(*modified);
    g.behind_scan_end_s = sl_obs::table_command::whole_seconds(*modified, name.scan_end);
  }
  return g;
}

}  // namespace

std::string product_label(const Options& options) {
  return text::ascii_upper(text::trim(options.product.value_or(std::string(kDefaultProduct))));
}

Result<GranuleListing> list_granules(const Options& options, const s3::S3Endpoint& endpoint) {
  if (!options.satellite) return fail("--satellite is required (G16 / G17 / G18 / G19)");
  const goes::GoesSatellite satellite = goes::GoesSatellite::parse(*options.satellite);
  auto bucket = sl_sat::s3::bucket_for_satellite(satellite.as_str());
  if (!bucket) return std::unexpected(bucket.error());
  const std::string product = product_label(options);
  auto window = sl_obs::table_command::check_window(options.start, options.end);
  if (!window) return std::unexpected(window.error());

  s3::HttpAgent agent = sl_sat::s3::build_agent();
  GranuleListing listing{*bucket, {}};
  // Flooring the start keeps the folder that holds the window's first scans: 18:30 to 20:00 lists
  // the hours 18, 19 and 20.
  for (Instant hour = std::chrono::floor<std::chrono::hours>(window->start); hour <= window->end;
       hour += std::chrono::hours(1)) {
    const std::string prefix = sl_sat::s3::goes_hour_prefix(product, hour);
    auto objects = sl_sat::s3::list_s3_objects(agent, endpoint, *bucket, prefix);
    // One folder that cannot be listed fails the whole call, so a partial list is not taken for a
    // complete one.
    if (!objects) return std::unexpected(objects.error());
    for (const s3::S3Object& object : *objects) {
      auto name = goes::GoesAbiFilename::parse(object.key);
      // A key that is no ABI file name is passed over without an error.
      if (!name || !wanted(*name, satellite, options, *window)) continue;
      listing.granules.push_back(granule_of(object, *bucket, satellite, *name));
    }
  }
  std::stable_sort(listing.granules.begin(), listing.granules.end(),
                   [](const Granule& a, const Granule& b) { return a.key < b.key; });
  return listing;
}

sl_obs::record::Json granule_json(const Granule& g) {
  using sl_obs::record::Json;
  Json j = Json::object();
  j["key"] = g.key;
  j["bucket"] = g.bucket;
  j["satellite"] = g.satellite;
  j["band"] = g.band;
  j["scan_start"] = g.scan_start;
  j["scan_end"] = g.scan_end;
  // An absent value still gets its key, so the records all have the same shape.
  j["last_modified"] = sl_obs::record::or_null(g.last_modified);
  j["behind_scan_end_s"] = sl_obs::record::or_null(g.behind_scan_end_s);
  j["bytes"] = g.bytes;
  return j;
}

}  // namespace sl_amv
