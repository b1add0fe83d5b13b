#pragma once
// The subcommands of sl_igra2. Each takes the option record and the
// endpoints and returns its output text (a JSON record and a line feed) or
// an error, so tests call it in-process.

#include <string>
#include <vector>

#include "options.hpp"
#include "sl_obs/endpoints.hpp"
#include "sl_obs/igra2/index.hpp"

namespace sl_igra2 {

using sl_obs::Endpoints;
using sl_obs::igra2::Listed;

/// The schema id of the list record.
inline constexpr std::string_view kListSchema = "nimbo-obs.igra2-list.v1";

/// The path of the archive below its origin.
inline constexpr std::string_view kArchivePath =
    "/data/integrated-global-radiosonde-archive/access";
/// The path of the station list below its origin.
inline constexpr std::string_view kStationListPath =
    "/data/integrated-global-radiosonde-archive/doc/igra2-station-list.txt";
/// The name the station list is written under.
inline constexpr std::string_view kStationListName = "igra2-station-list.txt";

/// What one collection's index names.
struct Listing {
  std::string archive;        ///< the collection directory, as requested
  std::vector<Listed> files;  ///< sorted by file name, filtered by --stations
};

/// Reads the index of the collection (--archive, --collection, --stations)
/// with its own agent. Fails on an unknown collection, on any failure of the
/// index request ("IGRA2 directory index: ..."), on a requested station
/// without a file, and on an index naming no station file.
Result<Listing> list_archive(const Options& options, const Endpoints& endpoints);

/// `list`: the list record "nimbo-obs.igra2-list.v1" of list_archive.
Result<std::string> cmd_list(const Options& options, const Endpoints& endpoints);

/// `fetch`: downloads the listed files (--limit, --request-pause-ms) and
/// then the station list into --out, writes "fetch.json" there and returns
/// its text. Stops at the first failure; nothing is retried.
Result<std::string> cmd_fetch(const Options& options, const Endpoints& endpoints);

}  // namespace sl_igra2
