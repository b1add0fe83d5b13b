#pragma once
// The command line of sl_igra2: one option record shared by every
// subcommand, its usage text and its start-up texts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/cli.hpp"

namespace sl_igra2 {

using sl_nexrad::s3::Error;
using sl_nexrad::s3::Result;

/// The program's name in the version line and in error reports.
inline constexpr std::string_view kProgramName = "sl_igra2";

/// Every option of every subcommand. A field is set only by its option;
/// the subcommand that uses it applies the default.
struct Options {
  std::optional<std::string> archive;                 ///< --archive URL
  std::optional<std::string> collection;              ///< --collection NAME
  std::optional<std::vector<std::string>> stations;   ///< --stations LIST, upper-cased
  std::optional<std::uint64_t> limit;                 ///< --limit N, at least 1
  std::optional<std::uint64_t> request_pause_ms;      ///< --request-pause-ms N
  std::optional<std::filesystem::path> out;           ///< --out DIR|FILE
  std::optional<std::filesystem::path> zips;          ///< --zips DIR
  std::optional<std::string> start;                   ///< --start TIME, parsed by table
  std::optional<std::string> end;                     ///< --end TIME
  bool mandatory_only = false;                        ///< --mandatory-only
  std::optional<std::filesystem::path> fetch_record;  ///< --fetch-record FILE
  std::optional<std::filesystem::path> station_list;  ///< --station-list FILE
  std::optional<std::filesystem::path> file;          ///< --file FILE.csv
  std::optional<std::filesystem::path> record;        ///< --record FILE.json

  /// The arguments after the subcommand word as one record, or the first
  /// option error; `usage` is appended to the unknown-option error.
  static Result<Options> parse(std::span<const std::string> args, std::string_view usage);
};

/// The usage text with `archive_origin` (scheme and host) in the default
/// archive line.
std::string usage_text(std::string_view archive_origin);

/// The start-up texts of the program, the usage naming `archive_origin`.
sl_obs::cli::Program program(std::string_view archive_origin);

}  // namespace sl_igra2
