#pragma once
// Reading back the fetch records of sl_gnssro (object store or CDAAC) for
// the table command: which file was last modified when, and fetched when.

#include <filesystem>
#include <string>
#include <vector>

#include "commands.hpp"
#include "sl_obs/fetch_intake.hpp"

namespace sl_gnssro {

/// The object-store fetch record as read back.
struct FetchRecord {
  std::string schema;
  std::string status;
  std::vector<Fetched> files;
};

/// The CDAAC fetch record as read back.
struct CdaacFetchRecord {
  std::string schema;
  std::string status;
  std::vector<CdaacFile> files;
};

/// The published and received times per file name.
using ProvenanceTimes = sl_obs::fetch_intake::FetchTimes;

/// Reads the record at `path`; its "schema" picks the kind. Fails with
/// "cannot read {}: {}", "{} is not a fetch record: {}" for a syntax fault,
/// "{} declares schema {:?}, expected {:?} or {:?}", or the strict reader's
/// own message for a missing key or a value of the wrong kind.
Result<ProvenanceTimes> provenance_times(const std::filesystem::path& path);

/// The last name of a path as UTF-8 text; empty when there is none (an
/// empty path, the root, ".", "..") or it is not UTF-8.
std::string file_name_of(const std::filesystem::path& path);

}  // namespace sl_gnssro
