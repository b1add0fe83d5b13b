#pragma once
// How records name files, and whole-file reads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sl_obs {

/// The canonical absolute path of the file as text; when it cannot be
/// resolved, the working directory joined with the path, else the path.
/// Invalid UTF-8 is replaced by U+FFFD. Never fails.
std::string absolute_uri(const std::filesystem::path& path);

/// The whole file's bytes, or the errno of the failure.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

/// One plain whole-file write: the file is created or truncated and gets
/// every byte (not atomic). The errno of the failure otherwise.
std::expected<void, int> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace sl_obs

namespace sl_obs {

/// The most bytes a text file from outside may hold: a fetch record, a table
/// or archive record, a station list or station table.
inline constexpr std::uint64_t kTextFileCap = 2'147'483'648;

/// The most bytes a station's data file may hold: an IGRA2 station file
/// (zipped or not) or an NDBC platform file.
inline constexpr std::uint64_t kStationFileCap = 2'147'483'648;

/// The whole file as UTF-8 text, or the reason it is not: the system's
/// error text ("... (os error N)"), the cap's text ("the file holds N
/// bytes, more than the limit of C bytes") or the UTF-8 fault.
std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path,
                                                  std::uint64_t cap = kTextFileCap);

}  // namespace sl_obs
