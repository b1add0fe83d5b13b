#pragma once
// Station files as the IGRA2 archive serves them: a zip archive of the
// station's text, or the plain text itself. The zip reader walks the local
// file headers from the first byte; it never reads the central directory.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sl_nexrad/error.hpp"

namespace sl_obs::igra2 {

using sl_nexrad::s3::Result;

/// The largest inflated member accepted, and the largest text that the
/// members of one station file may join to: 512 MiB.
inline constexpr std::size_t kZipMemberCeiling = 536870912;

/// The bounds the reader holds a file to; tests lower them.
struct ZipLimits {
  std::size_t member_ceiling = kZipMemberCeiling;  ///< per inflated member
  std::size_t text_cap = kZipMemberCeiling;        ///< for all members together
};

/// One member of a zip archive.
struct ZipMember {
  std::string name;  ///< the name bytes, invalid UTF-8 replaced by U+FFFD
  std::string data;  ///< the stored or inflated content
};

/// The members of the archive in archive order (never empty), directory
/// entries left out. Only stored and raw-deflate members with their sizes in
/// the local header are read; every failure is one message that starts with
/// `label` (the station file's path as text).
Result<std::vector<ZipMember>> zip_members(std::string_view bytes, std::string_view label,
                                           const ZipLimits& limits = {});

/// The text of a station file: a file that does not start with a zip local
/// header is plain text; a zip's members are joined in archive order, each
/// followed by a line feed unless its text already ends with one. Invalid
/// UTF-8 is replaced by U+FFFD. Fails as zip_members does, or when the
/// joined text passes the text cap.
Result<std::string> station_file_text(std::string_view bytes, std::string_view label,
                                      const ZipLimits& limits = {});
/// The same, taking the bytes over: a plain text file that is valid UTF-8
/// already is its own text, handed back without a copy (its buffer stays
/// where it was).
Result<std::string> station_file_text(std::string&& bytes, std::string_view label,
                                      const ZipLimits& limits = {});

}  // namespace sl_obs::igra2
