#pragma once
// The table command's own pieces: the record's fixed texts, the per-input
// entries and the settings one run shares with both input routes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake.hpp"
#include "sl_obs/gnssro/levels.hpp"
#include "sl_obs/table_command.hpp"
#include "worker.hpp"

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

/// One CDAAC tarball of the table record.
struct SourceTarball {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t members = 0;
  std::uint64_t profiles_read = 0;
  std::uint64_t profiles_kept = 0;
  std::uint64_t profiles_bad_flag = 0;
  std::uint64_t profiles_outside_window = 0;
  std::uint64_t profiles_unreadable = 0;
  std::uint64_t rows = 0;
  std::optional<std::string> first_time;
  std::optional<std::string> last_time;
  std::vector<std::string> unreadable_examples;  ///< at most kMaxUnreadableExamples
};

/// How many unreadable-member messages one tarball entry keeps.
inline constexpr std::size_t kMaxUnreadableExamples = 5;

/// The time window of the tarball route; both ends inclusive.
using Window = sl_obs::table_command::OpenWindow;

/// The digest of a tarball: its sidecar's trimmed text when that is 64
/// lower-case hex digits, else the SHA-256 of the file read in 1 MiB chunks.
/// Fails with the system's error text alone.
Result<std::string> tarball_digest(const std::filesystem::path& tarball);

/// Walks one tarball's members into rows and returns its entry; counts what
/// it cannot use. Members that carry the HDF5 signature are decoded in the
/// worker's child. Fails with "cannot open {}: {}", the system's text, the
/// tar reader's message, or the child's failure line ("{tarball}: member
/// {name}: the HDF5 library failed on this file (signal 11)").
Result<SourceTarball> convert_tarball(const std::string& path, const Window& window,
                                      const ProvenanceTimes& times, Counters& counters,
                                      sl_obs::table::RowSink& sink, const Levels& levels,
                                      ProfileWorker& worker);

/// The entry as a record object.
sl_obs::record::Json source_tarball_json(const SourceTarball& entry);

/// The row provenance of one input: its revision and the times the fetch
/// record gives its file name.
sl_obs::table::RowProvenance provenance_of(const std::string& sha256, const std::string& name,
                                           const ProvenanceTimes& times);

/// Converts `--files` or `--tarballs` into the table `--out`, writes the
/// table record beside it and returns the record text. The netCDF inputs
/// are read in children that `worker` describes (main passes the contained
/// reader sl_gnssro_reader of its own build as their program).
Result<std::string> cmd_table(const Options& options, const WorkerSettings& worker);

}  // namespace sl_gnssro
