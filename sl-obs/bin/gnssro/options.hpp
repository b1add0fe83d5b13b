#pragma once
// The command line of sl_gnssro: its option record, the usage text, the
// --abi line, the rule for words that go into archive paths and URLs, and
// the day range the downloads walk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_nexrad/time.hpp"
#include "sl_obs/cli.hpp"

namespace sl_gnssro {

using sl_obs::cli::Result;
using Day = std::chrono::year_month_day;

/// The program's name in the version line and in messages.
inline constexpr std::string_view kProgramName = "sl_gnssro";

/// The --abi line: the fetch, cdaac-fetch and table record ids, the table
/// schema and the variables and features the program emits.
inline constexpr std::string_view kAbi =
    "nimbo-obs.gnssro-fetch.v1\tnimbo-obs.gnssro-cdaac-fetch.v1\tnimbo-obs.gnssro-table.v1\t"
    "nimbo-obs.table.v2\trefractivity_n\theight_anchored\tdry_pressure\tcdaac_tarballs\n";

/// The usage text, 34 lines.
extern const std::string_view kUsage;

/// The cache root when --cache is not given, below the working directory.
inline constexpr std::string_view kDefaultCache = ".sl-gnssro-cache";

/// The parsed command line, shared by every subcommand. Every field starts
/// absent (the lists empty); the commands apply the defaults.
struct Options {
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> cache;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> files;
  std::vector<std::string> tarballs;
  std::optional<std::string> out;
  std::optional<std::filesystem::path> file;
  std::optional<std::filesystem::path> record;
  std::optional<std::string> fetch_record;
  std::optional<std::string> mission;                    ///< token form
  std::optional<std::string> center;                     ///< token form
  std::optional<std::vector<std::string>> mission_list;  ///< --missions, token form
  std::optional<double> level_step_m;                    ///< finite and > 0 when present
  std::optional<double> min_altitude_m;                  ///< finite when present
  std::optional<double> max_altitude_m;                  ///< finite when present

  /// Parses the arguments after the subcommand word; the first failure is
  /// returned (unknown option, missing value, or the option's own check).
  static Result<Options> parse(std::span<const std::string> args);

  /// Every UTC date from --start to --end, both included. Fails with
  /// "--start is required", "--end is required", the parse_time error, or
  /// "--end {} precedes --start {}".
  Result<std::vector<Day>> days() const;

  /// One given end of the table window: a bare date (trimmed) is that
  /// day's midnight UTC; else parse_time, with its failure.
  static Result<sl_nexrad::s3::Instant> window_bound(std::string_view text);

  /// The --missions list, else cosmic2, paz, kompsat5.
  std::vector<std::string> missions() const;

  /// --mission or "cosmic2"; --center or "ucar".
  std::string mission_or_default() const { return mission.value_or("cosmic2"); }
  std::string center_or_default() const { return center.value_or("ucar"); }
  /// --cache or the default below the working directory.
  std::string cache_or_default() const { return cache.value_or(std::string(kDefaultCache)); }
};

/// The value trimmed and lower-cased when it is made of a-z and 0-9 only and
/// not empty; else "{option} expects letters and digits, got {:?}; it is
/// concatenated into a URL" quoting the value as given.
Result<std::string> token(std::string_view value, std::string_view option);

/// "%Y-%m-%d" of a date.
std::string day_text(Day day);

}  // namespace sl_gnssro
