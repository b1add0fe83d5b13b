#pragma once
// The IGRA2 fetch record "nimbo-obs.igra2-fetch.v1": what `fetch` downloaded,
// written as "fetch.json" beside the files and read back by `table`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/record.hpp"

namespace sl_obs::igra2 {

/// The schema id of the fetch record.
inline constexpr std::string_view kFetchSchema = "nimbo-obs.igra2-fetch.v1";

/// One downloaded station file; times are seam_time texts.
struct FetchedFile {
  std::string station_id;
  std::string file;  ///< the name the index lists, and the name written
  std::string url;   ///< without userinfo
  std::string path;  ///< absolute_uri of the written file
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> last_modified;
  std::string fetched_at;
  double wall_s = 0;
};

/// The downloaded station list.
struct StationListFile {
  std::string url;  ///< without userinfo
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> last_modified;
  std::string fetched_at;
  std::uint64_t stations = 0;                    ///< stations with a usable elevation
  std::uint64_t stations_without_elevation = 0;  ///< lines without one
};

/// The whole record; "schema" and "status" ("READY") are fixed.
struct FetchRecord {
  std::string archive;  ///< the collection directory, without userinfo
  std::string out_dir;  ///< absolute_uri of the output directory
  std::vector<FetchedFile> files;
  std::uint64_t total_bytes = 0;
  double wall_s = 0;
  std::optional<StationListFile> station_list;
};

/// The record as JSON, keys in record order; absent values are null and a
/// "wall_s" that is not finite is null.
record::Json fetch_record_json(const FetchRecord& record);

}  // namespace sl_obs::igra2
