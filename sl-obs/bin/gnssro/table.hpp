#pragma once
// The table command's own pieces: the record's fixed texts, the per-input
// entries and the settings one run shares with both input routes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake.hpp"
#include "levels.hpp"

namespace sl_gnssro {

/// The row source of each route.
inline constexpr std::string_view kSourceFiles = "gnss-ro";
inline constexpr std::string_view kSourceTarballs = "cdaac-ro";

/// How the rows are anchored vertically, as the table record states it.
inline constexpr std::string_view kAnchor =
    "elevation_m is the tangent-point altitude above mean sea level and the row's vertical "
    "anchor; level_pa is the retrieval's dry pressure, carried for the column-span gates and the "
    "ln p localisation";

/// The error model of rows_for in words, as the table record states it.
inline constexpr std::string_view kErrorRule =
    "fraction of N by tangent height and latitude: 0.3 percent floor plus 1.7 percent decaying "
    "with a 3 km scale from the surface (2.0 percent at 0 m, 0.5 at 5 km, 0.36 at 10 km), times "
    "1.5 below 8 km inside 30 degrees of the equator, plus 0.07 percent per kilometre above 25 km "
    "(Orn et al. 2004 shape); at least 0.001 N";

/// One object-store file of the table record.
struct SourceFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string station_id;
  std::string time;
  std::uint64_t levels_in_file = 0;
  std::uint64_t rows = 0;
};

/// The row provenance of one input: its revision and the times the fetch
/// record gives its file name.
sl_obs::table::RowProvenance provenance_of(const std::string& sha256, const std::string& name,
                                           const ProvenanceTimes& times);

/// Converts `--files` or `--tarballs` into the table `--out`, writes the
/// table record beside it and returns the record text.
Result<std::string> cmd_table(const Options& options);

}  // namespace sl_gnssro
