#pragma once
// The payload files of a subscribe archive: DIR/payloads/<centre>/<file>,
// two levels and nothing deeper, in path order.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sl_nexrad/error.hpp"

namespace sl_obs::wis2 {

using sl_nexrad::s3::Result;

/// The largest BUFR payload file read whole (table, dump): the body limit of
/// a subscribe download, so every archived payload fits.
inline constexpr std::uint64_t kPayloadFileCap = 33'554'432;

/// Why an archived payload is not tabled: its download's digest check failed.
inline constexpr std::string_view kDigestMismatch = "its digest does not match its notification";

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
