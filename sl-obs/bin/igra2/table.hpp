#pragma once
// `sl_igra2 table` and `sl_igra2 verify`: the station files of a fetched
// directory in a window become the common CSV with the table record
// "nimbo-obs.igra2-table.v1" beside it; verify re-hashes such a CSV.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "options.hpp"

namespace sl_igra2 {

/// The schema id of the table record, and of the verify record.
inline constexpr std::string_view kTableSchema = "nimbo-obs.igra2-table.v1";
inline constexpr std::string_view kVerifySchema = "nimbo-obs.igra2-verify.v1";

/// How the record's latency is measured.
inline constexpr std::string_view kLatencyBasis =
    "archive file Last-Modified minus the latest nominal hour it holds in the window";

/// Receives the one warning of the program (without the program-name prefix).
using Warn = std::function<void(std::string_view)>;

/// One station file read, as the record's "files" lists it.
struct SourceFile {
  std::string path;  ///< absolute_uri of the file
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t soundings_in_window = 0;
  /// Published time minus the latest nominal time in the window, in whole
  /// seconds; absent without either.
  std::optional<std::int64_t> behind_latest_sounding_s;
};

/// Whether the directory entry `name` of `dir` is a station file: an
/// existing regular file (a link counts by its target) whose name is UTF-8,
/// is not the station list's, and ends in ".txt.zip" or ".txt".
bool zips_filter(const std::filesystem::path& dir, const std::filesystem::path& name);

/// The largest behind_latest_sounding_s among the files that have one.
std::optional<std::int64_t> latest_latency(std::span<const SourceFile> files);

/// `table`: reads --zips (and --fetch-record, --station-list), writes the CSV
/// at --out and the record beside it, and returns the record text. The
/// missing-station-list warning goes to `warn`; the run goes on.
Result<std::string> cmd_table(const Options& options, const Warn& warn);

/// `verify`: the verify record "nimbo-obs.igra2-verify.v1" of --file against
/// --record; a different digest fails with the record in the message.
Result<std::string> cmd_verify(const Options& options);

}  // namespace sl_igra2
