#pragma once
// The fetch record of sl_amv: what `fetch` prints and `table --fetch-record`
// reads back, strictly, as an object only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "granules.hpp"
#include "sl_obs/record.hpp"

namespace sl_amv {

inline constexpr std::string_view kListSchema = "nimbo-obs.amv-list.v1";
inline constexpr std::string_view kFetchSchema = "nimbo-obs.amv-fetch.v1";
inline constexpr std::string_view kLatencyBasis =
    "bucket LastModified minus the scan end in the filename";

/// One downloaded granule: the granule's keys, then where it lies.
struct FetchedGranule {
  Granule granule;
  std::string path;  ///< absolute_uri of the cached file
  std::string sha256;
  bool cache_hit = false;
  std::string fetched_at;  ///< seam_time
};

/// The fetch record.
struct FetchRecord {
  std::string schema;
  std::string status;
  std::string bucket;
  std::string product;
  std::string cache_dir;
  std::vector<FetchedGranule> files;
  std::uint64_t total_bytes = 0;
  std::uint64_t cache_hits = 0;
  std::optional<std::int64_t> latency_behind_real_time_s;
  std::string latency_basis;
  double wall_s = 0;
};

/// The record as JSON, keys in their order.
sl_obs::record::Json fetch_record_json(const FetchRecord& record);

/// Reads a saved fetch record. Fails with "cannot read {}: {}", "{} is not
/// a fetch record: {}" or "{} declares schema {:?}, expected {:?}".
Result<FetchRecord> read_fetch_record(const std::filesystem::path& path);

}  // namespace sl_amv
