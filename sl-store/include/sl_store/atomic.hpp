#pragma once
// The atomic file store: a target path holds either its previous content or
// the complete new content, never a partial file. The bytes go to a hidden
// temporary beside the target, are forced to disk and renamed over it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sl_store/error.hpp"

namespace sl_store::atomic {

/// The path of a fresh temporary file beside `target`:
/// ".{name}.tmp-{pid}-{counter}" in the target's directory, where name is
/// the target's file name (or "artifact" when it has none that is valid
/// UTF-8) and counter a process-wide count of the names made so far.
/// Never fails; uses up one counter value per call.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

/// The start ".{name}.tmp-" that every temporary name of `target` shares,
/// when the target has an ordinary file name that is valid UTF-8; none
/// when its temporaries are named "artifact" and so cannot be told apart
/// from another target's.
std::optional<std::string> temp_name_prefix(const std::filesystem::path& target);

/// Writes `bytes` to `target` atomically, creating missing parent
/// directories first. On success the target holds exactly the bytes; on
/// failure it is untouched, the temporary is removed and the first failing
/// operation's error is returned as Io.
std::expected<void, error::SlStoreError> atomic_write_bytes(const std::filesystem::path& target,
                                                            std::string_view bytes);

}  // namespace sl_store::atomic
