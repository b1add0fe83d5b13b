#pragma once
// Small zip archives for tests: local file headers with their data, as the
// IGRA2 archive's station files start. No central directory is needed by
// the reader under test; `zip_trailer` gives one's signature to end on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sl_testing {

/// One member as its local header will describe it.
struct ZipEntry {
  std::string name = {};
  std::string data = {};                       ///< the content before compression
  std::uint16_t method = 0;                    ///< 0 stored, 8 deflated; others stored as is
  bool data_descriptor = false;                ///< flag bit 3 set
  bool sizes_in_header = true;                 ///< false: both sizes written as 0
  std::optional<std::uint32_t> declared = {};  ///< an uncompressed size other than the true one
  std::optional<std::size_t> keep_bytes = {};  ///< cut the member's data to this many bytes
};

/// The bytes of a raw deflate stream (no zlib or gzip wrapper) of `data`.
std::string raw_deflate(std::string_view data);

/// One local header followed by the member's (compressed) data.
std::string zip_local_member(const ZipEntry& entry);

/// A one-member archive whose deflated member inflates to `count` copies of
/// `byte`; built in pieces, so that a member of hundreds of MiB never sits
/// in memory uncompressed.
std::string zip_of_repeated_byte(std::string_view name, char byte, std::size_t count);

/// The members one after another, then a central-directory signature and
/// a few bytes, as a real archive continues after its last member.
std::string zip_archive(const std::vector<ZipEntry>& entries);

}  // namespace sl_testing
