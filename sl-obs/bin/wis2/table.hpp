#pragma once
// `sl_wis2 table`: the BUFR payloads of a subscribe archive and the files
// named with --payloads become the common CSV, with the table record
// "nimbo-obs.wis2-table.v1" beside it.

#include <optional>
#include <string>
#include <vector>

#include "sl_nexrad/error.hpp"

namespace sl_wis2 {

using sl_nexrad::s3::Result;

/// The options the table command reads, as the command line gave them.
struct TableOptions {
  std::optional<std::string> out;      ///< --out FILE.csv
  std::optional<std::string> archive;  ///< --archive DIR
  std::vector<std::string> payloads;   ///< --payloads, in command-line order
  std::optional<std::string> start;    ///< --start, unparsed
  std::optional<std::string> end;      ///< --end, unparsed
};

/// Decodes every payload (the archive's first, in path order, then the
/// --payloads files), writes the rows inside the optional inclusive window
/// to --out, writes the record beside it and returns the record text. A
/// payload that cannot be read or decoded is recorded and the run goes on;
/// the command line, the archive record, the archive listing and the writes
/// are fatal.
Result<std::string> cmd_table(const TableOptions& options);

}  // namespace sl_wis2
