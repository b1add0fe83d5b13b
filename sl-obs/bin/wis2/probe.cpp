// sl_wis2 probe: connect, subscribe, disconnect and report how long it took.

#include "broker.hpp"
#include "commands.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/seam.hpp"

namespace sl_wis2 {

// Nothing is listened for or stored here. The handshake does the connecting and subscribing and
// times both, so a failed handshake returns its error and no record is made; "READY" is therefore
// the one status this code writes.
Result<std::string> cmd_probe(const Options& options, const Settings& settings) {
  auto done = handshake(options, settings);
  if (!done) return std::unexpected(done.error());
  (void)done->broker.send(sl_obs::wis2::kDisconnect);  // a failed goodbye changes nothing

  using sl_obs::record::Json;
  // Starting from an explicit array makes the field an empty list, not null, when there are no
  // codes.
  Json codes = Json::array();
  for (std::uint8_t c : done->suback_codes) codes.push_back(c);
  Json record;
  record["schema"] = kProbeSchema;
  record["status"] = "READY";
  record["broker"] = broker_text(options, settings);
  record["topics"] = options.filters();
  record["connect_wall_s"] = sl_obs::record::number_or_null(done->connect_wall_s);
  record["subscribe_wall_s"] = sl_obs::record::number_or_null(done->subscribe_wall_s);
  record["suback_codes"] = std::move(codes);
  record["probed_at"] = sl_obs::seam::seam_time(sl_nexrad::s3::now_utc());
  return sl_obs::record::record_text(record);
}

}  // namespace sl_wis2
