#pragma once
// Reading back the NDBC fetch record for `sl_ndbc table --fetch-record`.

#include <filesystem>

#include "sl_obs/fetch_intake.hpp"

namespace sl_obs::ndbc {

/// The published ("last_modified") and received ("fetched_at") times of the
/// record's "files" entries by file name; the later entry of a name wins.
/// Fails with "cannot read {}: {}", "{} is not a fetch record: {}" or
/// "{} declares schema {:?}, expected {:?}".
fetch_intake::Result<fetch_intake::FetchTimes> read_fetch_record(const std::filesystem::path& path);

}  // namespace sl_obs::ndbc
