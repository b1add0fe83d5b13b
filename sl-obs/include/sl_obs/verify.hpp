#pragma once
// The `verify` command of every acquisition tool: re-hash a table and
// compare the digest with the one its table record states.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sl_nexrad/error.hpp"

namespace sl_obs::verify {

using sl_nexrad::s3::Result;

/// The schema ids one program checks and writes.
struct Schemas {
  std::string_view table;   ///< the table record's id, e.g. "nimbo-obs.igra2-table.v1"
  std::string_view verify;  ///< the verify record's id, e.g. "nimbo-obs.igra2-verify.v1"
};

/// Reads the table record at `record` (one JSON value; only its "schema"
/// and "sha256" members are looked at), hashes the table at `file` and
/// returns the verify record text when the digests are equal. Fails with
/// "--file is required", "--record is required", "cannot read {}: {}",
/// "{} is not JSON: {}", "{} does not declare {}", or on a different digest
/// with "table digest mismatch:", a line feed and the verify record text.
Result<std::string> verify_table(const std::optional<std::filesystem::path>& file,
                                 const std::optional<std::filesystem::path>& record,
                                 const Schemas& schemas);

}  // namespace sl_obs::verify
