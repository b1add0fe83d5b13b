#pragma once
// The subcommands of sl_amv. Each takes the parsed options (and the
// endpoints when it goes on the network) and returns its output text (a
// JSON record and a line feed) or the error main prints.

#include <string>

#include "fetch_record.hpp"
#include "granules.hpp"
#include "options.hpp"
#include "sl_obs/endpoints.hpp"
#include "sl_store/child.hpp"

namespace sl_amv {

/// The table record's and the verify record's schema ids.
inline constexpr std::string_view kTableSchema = "nimbo-obs.amv-table.v1";
inline constexpr std::string_view kVerifySchema = "nimbo-obs.amv-verify.v1";

/// The default cache root, below the working directory.
inline constexpr std::string_view kDefaultCache = ".sl-amv-cache";

/// The list record of the granules the options select; "EMPTY" when none.
Result<std::string> cmd_list(const Options& options, const sl_obs::Endpoints& endpoints);

/// Downloads every selected granule into the cache (reusing cached files of
/// the listed size unless --no-cache), hashes each cached file and returns
/// the fetch record. Selecting nothing is an error; so is any download.
Result<std::string> cmd_fetch(const Options& options, const sl_obs::Endpoints& endpoints);

/// Reads the granules of --files, screens and thins their vectors, writes
/// the u and v rows to --out and the table record beside it, and returns
/// the record text. The first unreadable or unusable input ends it. The
/// granules are read in a child that `worker` spawns (main passes the
/// contained reader sl_amv_reader of its own build), whose failure is one
/// line naming the granule.
Result<std::string> cmd_table(const Options& options, const sl_store::child::Settings& worker);

/// Re-hashes --file against the table record --record; a different digest
/// is the error "table digest mismatch:" with the verify record.
Result<std::string> cmd_verify(const Options& options);

}  // namespace sl_amv
