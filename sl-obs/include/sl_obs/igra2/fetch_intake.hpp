#pragma once
// The IGRA2 fetch record read back by `table --fetch-record`: every key of
// the three record kinds that `fetch` writes is checked, and the station
// files' Last-Modified and fetch times come back keyed by file name.

#include <filesystem>

#include "sl_obs/fetch_intake.hpp"

namespace sl_obs::igra2 {

/// Reads "fetch.json" strictly as a "nimbo-obs.igra2-fetch.v1" record and
/// returns its files' published ("last_modified") and received
/// ("fetched_at") times by "file". Fails with "cannot read {}: {}",
/// "{} is not a fetch record: {}" or "{} declares schema {:?}, expected {:?}".
fetch_intake::Result<fetch_intake::FetchTimes> read_fetch_record(const std::filesystem::path& path);

}  // namespace sl_obs::igra2
