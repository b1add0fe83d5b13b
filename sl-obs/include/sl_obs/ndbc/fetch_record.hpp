#pragma once
// The NDBC fetch record "nimbo-obs.ndbc-fetch.v1": what `sl_ndbc fetch`
// downloaded, written as "fetch.json" beside the files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/record.hpp"

namespace sl_obs::ndbc {

/// The schema id of the fetch record.
inline constexpr std::string_view kFetchSchema = "nimbo-obs.ndbc-fetch.v1";

/// One downloaded file; times are seam_time texts.
struct FetchedFile {
  std::string name;  ///< the saved file's name ("station_table.txt", "41002.txt")
  std::string url;   ///< as requested, without userinfo
  std::string path;  ///< absolute_uri of the saved file
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> last_modified;
  std::string fetched_at;
  double wall_s = 0;
};

/// One fetch run; "schema" and "status" ("READY") are fixed.
struct FetchRecord {
  std::string archive;  ///< the base used, trailing "/" removed, without userinfo
  std::string out_dir;  ///< absolute_uri of the output directory
  FetchedFile station_table;
  std::vector<FetchedFile> files;
  std::vector<std::string> missing;  ///< platform file names answered with 404
  std::uint64_t total_bytes = 0;
  double wall_s = 0;
};

/// The record as JSON, keys in record order; an absent "last_modified" is
/// null and a "wall_s" that is not finite is null.
record::Json fetch_record_json(const FetchRecord& record);

}  // namespace sl_obs::ndbc
