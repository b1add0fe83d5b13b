#pragma once
// The command line of sl_wis2: its option record, the usage text, the --abi
// line, and the built-in settings main passes to the networked commands.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/cli.hpp"

namespace sl_wis2 {

using sl_obs::cli::Result;

/// The program's name in the version line and in messages.
inline constexpr std::string_view kProgramName = "sl_wis2";

/// The --abi line: the subscribe, probe and table record ids, the table
/// schema and the features the program emits.
inline constexpr std::string_view kAbi =
    "nimbo-obs.wis2-subscribe.v1\tnimbo-obs.wis2-probe.v1\tnimbo-obs.wis2-table.v1\t"
    "nimbo-obs.table.v2\tmqtt-3.1.1\tmessages\tpayloads\tcoverage\tlatency\tbufr\tsynop\tship\t"
    "temp\n";

/// The topic filter subscribed to when --topics is absent.
inline constexpr std::string_view kDefaultTopic =
    "cache/a/wis2/+/data/core/weather/surface-based-observations/#";

/// The port of the default broker.
inline constexpr std::string_view kDefaultPort = "8883";

/// Built-in values fixed at build time that main hands to the commands;
/// tests pass their own.
struct Settings {
  /// Host name of the default WIS2 global broker.
  std::string broker_host;
  /// User name and password presented to the broker (one text for both).
  std::string credential;

  /// "{broker_host}:8883": the broker used when --broker is absent.
  std::string default_broker() const { return broker_host + ":" + std::string(kDefaultPort); }
};

/// The parsed command line, shared by every subcommand. Every field starts
/// absent (lists empty, flag false); the commands apply the defaults.
struct Options {
  std::optional<std::string> broker;               ///< HOST:PORT, checked when connecting
  std::optional<std::vector<std::string>> topics;  ///< never empty when present
  std::optional<std::string> out;                  ///< subscribe: DIR; table: FILE.csv
  std::optional<std::uint64_t> seconds;            ///< never 0
  std::optional<std::uint64_t> max_downloads;      ///< 0 allowed
  bool no_download = false;
  std::optional<std::string> archive;
  std::vector<std::string> payloads;  ///< in the order given, repeats appended
  std::optional<std::string> start;   ///< unparsed
  std::optional<std::string> end;     ///< unparsed

  /// Parses the arguments after the subcommand word; the first failure is
  /// returned (unknown option, missing value, or the option's own check).
  /// `usage` is appended to an unknown-option message.
  static Result<Options> parse(std::span<const std::string> args, std::string_view usage);

  /// The topic filters: a copy of `topics` when present, else the default
  /// filter alone.
  std::vector<std::string> filters() const;
};

/// The usage text; its --broker line names `default_broker`.
std::string usage_text(std::string_view default_broker);

}  // namespace sl_wis2
