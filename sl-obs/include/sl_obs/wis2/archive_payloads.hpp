#pragma once
// The payload files of a subscribe archive: DIR/payloads/<centre>/<file>,
// two levels and nothing deeper, in path order.

#include <filesystem>
#include <string>
#include <vector>

#include "sl_nexrad/error.hpp"

namespace sl_obs::wis2 {

using sl_nexrad::s3::Result;

/// One file to convert and the centre it is counted under.
struct Payload {
  std::filesystem::path path;
  std::string centre;
  bool operator==(const Payload&) const = default;
};

/// Path order: component by component, each component compared bytewise,
/// so a directory "a" and everything below it sorts before "a-b".
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

/// The regular files (links followed) of every directory (links followed)
/// directly inside `payloads`, stably sorted in path order, each with its
/// directory's name as centre ("unknown" when that name is not UTF-8).
/// Other entries are skipped. Nothing when `payloads` is not a directory. A
/// failure to list a directory or to read an entry is the system's error
/// text ("... (os error N)").
Result<std::vector<Payload>> list_archive_payloads(const std::filesystem::path& payloads);

}  // namespace sl_obs::wis2
