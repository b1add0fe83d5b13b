#pragma once
// The subcommands of sl_wis2. Each takes the parsed options (and the
// built-in settings when it reaches the network) and returns its output text
// or the error main prints.

#include <string>

#include "options.hpp"

namespace sl_wis2 {

/// The probe record's schema id.
inline constexpr std::string_view kProbeSchema = "nimbo-obs.wis2-probe.v1";

/// Decodes the first BUFR message of each --payloads file and lists every
/// decoded element; a refused message lists what was decoded before the
/// refusal. Fails with "--payloads is required" or, for the first file that
/// cannot be read, "cannot read {}: {}" (nothing else is returned then).
Result<std::string> cmd_dump(const Options& options);

/// Runs the handshake with the broker of --broker (or the settings'
/// default) for the --topics filters, disconnects and returns the probe
/// record. Every handshake failure passes unchanged.
Result<std::string> cmd_probe(const Options& options, const Settings& settings);

/// Listens to the broker for --seconds (600 by default), files every
/// notification under --out with the payload it links to, writes
/// "record.json" there and returns its text. A broken connection ends
/// listening and still writes the record.
Result<std::string> cmd_subscribe(const Options& options, const Settings& settings);
/// `table`: decodes every payload (the --archive's first, in path order, then
/// the --payloads files), writes the rows inside the optional inclusive
/// window (--start, --end) to --out, writes the table record beside it and
/// returns the record text. A payload that cannot be read or decoded is
/// recorded and the run goes on; the command line, the archive record, the
/// archive listing and the writes are fatal.
Result<std::string> cmd_table(const Options& options);

}  // namespace sl_wis2
