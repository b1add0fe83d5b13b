#pragma once
// The command line of sl_ndbc: its option record, the usage text and the
// --abi line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/cli.hpp"

namespace sl_ndbc {

using sl_obs::cli::Result;

/// The program's name in the version line and in messages.
inline constexpr std::string_view kProgramName = "sl_ndbc";

/// The --abi line: the fetch and table record ids, the table schema and the
/// variables and features the program emits.
inline constexpr std::string_view kAbi =
    "nimbo-obs.ndbc-fetch.v1\tnimbo-obs.ndbc-table.v1\tnimbo-obs.table.v2\tsurface_pressure_pa\t"
    "temperature_k\tdewpoint_k\twind_u_m_s\twind_v_m_s\tanemometer_reduction\n";

/// The parsed command line, shared by every subcommand. Every field starts
/// absent; the commands apply the defaults.
struct Options {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> request_pause_ms;
  std::optional<std::int64_t> match_minutes;  ///< 1 to 30 when present
  std::optional<std::string> archive;
  std::optional<std::string> out;
  std::optional<std::vector<std::string>> stations;  ///< upper-cased, alphanumeric
  std::optional<std::string> dir;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> fetch_record;
  std::optional<std::filesystem::path> file;
  std::optional<std::filesystem::path> record;

  /// Parses the arguments after the subcommand word; the first failure is
  /// returned (unknown option, missing value, or the option's own check).
  /// `usage` is appended to an unknown-option message.
  static Result<Options> parse(std::span<const std::string> args, std::string_view usage);
};

/// The usage text; its --archive line names `archive_base` as the default.
std::string usage_text(std::string_view archive_base);

}  // namespace sl_ndbc
