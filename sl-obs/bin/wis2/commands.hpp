#pragma once
// The subcommands of sl_wis2. Each takes the parsed options (and the
// built-in settings when it reaches the network) and returns its output text
// or the error main prints.

#include <cstdio>
#include <string>

#include "options.hpp"
#include "sl_obs/wis2/dump.hpp"

namespace sl_wis2 {

/// The probe record's schema id.
inline constexpr std::string_view kProbeSchema = "nimbo-obs.wis2-probe.v1";

/// Decodes the first BUFR message of each --payloads file and lists every
/// decoded element; a refused message lists what was decoded before the
/// refusal. The listing goes to `out` as each message is decoded, and the
/// message is dropped before the next file. Fails with "--payloads is
/// required" or, for the first file that cannot be read (or holds more than
/// the payload cap: "cannot read {}: the file holds {} bytes, more than the
/// limit of {} bytes"), "cannot read {}: {}"; every file is read once first,
/// so nothing is written then.
Result<void> cmd_dump(const Options& options, const sl_obs::wis2::ListingSink& out);
/// The listing as one text.
Result<std::string> cmd_dump(const Options& options);
/// The listing written to `stream`; the text returned is empty.
Result<std::string> cmd_dump(const Options& options, std::FILE* stream);

/// Runs the handshake with the broker of --broker (or the settings'
/// default) for the --topics filters, disconnects and returns the probe
/// record. Every handshake failure passes unchanged.
Result<std::string> cmd_probe(const Options& options, const Settings& settings);

/// Listens to the broker for --seconds (600 by default), files every
/// notification under --out with the payload it links to, writes
/// "record.json" there and returns its text. A broken connection ends
/// listening and still writes the record. An earlier "record.json" is moved
/// aside to "record-{stamp}.json" once the handshake succeeded, before the
/// first file is written; the new one is placed atomically at the end.
Result<std::string> cmd_subscribe(const Options& options, const Settings& settings);
/// `table`: decodes every payload (the --archive's first, in path order, then
/// the --payloads files), writes the rows inside the optional inclusive
/// window (--start, --end) to --out, writes the table record beside it and
/// returns the record text. A payload that cannot be read or decoded is
/// recorded and the run goes on; the command line, the archive record, the
/// archive listing and the writes are fatal.
Result<std::string> cmd_table(const Options& options);

}  // namespace sl_wis2
