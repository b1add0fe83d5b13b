#pragma once
// The subcommands of sl_ndbc. Each takes the parsed options and returns its
// output text (a JSON record and a line feed) or the error main prints.

#include <filesystem>
#include <string>
#include <string_view>

#include "options.hpp"
#include "sl_nexrad/agent.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_obs/endpoints.hpp"
#include "sl_obs/ndbc/fetch_intake.hpp"
#include "sl_obs/ndbc/fetch_record.hpp"

namespace sl_ndbc {

/// Downloads the station table and the realtime2 platform files into
/// `--out`, writes "fetch.json" there and returns its text. Platform files
/// answered with HTTP 404 are listed as missing; any other failure ends it.
Result<std::string> cmd_fetch(const Options& options, const sl_obs::Endpoints& endpoints);

/// Converts the platform files of `--dir` inside the window into the table
/// `--out`, writes its record beside it and returns the record text.
Result<std::string> cmd_table(const Options& options);

/// Re-hashes `--file` against the table record `--record`; a different
/// digest is the error "table digest mismatch:" with the verify record.
Result<std::string> cmd_verify(const Options& options);

/// One GET of `url` saved to `path`. A failure that is the server's HTTP
/// 404 answer keeps `http_status` 404, so a missing file can be told apart.
Result<sl_obs::ndbc::FetchedFile> fetch_one(sl_nexrad::s3::HttpAgent& agent, std::string_view url,
                                            const std::filesystem::path& path);

/// The fetch-record intake of `table --fetch-record`.
using sl_obs::ndbc::read_fetch_record;

}  // namespace sl_ndbc
