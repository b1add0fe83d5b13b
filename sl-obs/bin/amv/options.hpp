#pragma once
// The command line of sl_amv: its option record, the usage text and the
// --abi line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/cli.hpp"

namespace sl_amv {

using sl_obs::cli::Error;
using sl_obs::cli::Result;

/// The program's name in the version line and in messages.
inline constexpr std::string_view kProgramName = "sl_amv";

/// The --abi line: the fetch and table record ids, the table schema and the
/// variables and features the program emits.
inline constexpr std::string_view kAbi =
    "nimbo-obs.amv-fetch.v1\tnimbo-obs.amv-table.v1\tnimbo-obs.table.v2\twind_u_m_s\twind_v_m_s\t"
    "dqf\tzenith\tthin\n";

/// The usage text, 31 lines.
extern const std::string_view kUsage;

/// The parsed command line, shared by every subcommand. Every field starts
/// absent, empty or off; the commands apply the defaults.
struct Options {
  std::optional<std::string> satellite;
  std::optional<std::string> product;
  std::optional<std::vector<std::uint8_t>> bands;  ///< 1 to 16 each, in the order given
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> cache;
  bool no_cache = false;
  std::vector<std::string> files;
  std::optional<std::string> out;
  std::vector<std::string> fetch_records;
  std::optional<double> thin_deg;  ///< finite and above zero when present
  std::optional<double> thin_layer_hpa;
  bool no_thin = false;
  std::optional<double> max_zenith_deg;
  std::optional<std::filesystem::path> file;
  std::optional<std::filesystem::path> record;

  /// Parses the arguments after the subcommand word; the first failure is
  /// returned (unknown option, missing value, or the option's own check).
  static Result<Options> parse(std::span<const std::string> args);
};

}  // namespace sl_amv
