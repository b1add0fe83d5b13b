#pragma once
// One pass over a platform file: read in line-aligned pieces, hashed in
// order on a thread of its own while long-lived workers parse the pieces and
// choose their hourly reports, the choices joined in file order, so the file
// is read once and never held whole.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "sl_obs/ndbc/counters.hpp"
#include "sl_obs/ndbc/hourly.hpp"
#include "sl_store/files.hpp"

namespace sl_ndbc {

/// What the hourly choice of a pass looks for.
struct HourWindow {
  sl_nexrad::s3::Instant start;
  sl_nexrad::s3::Instant end;
  std::chrono::seconds match;
};

/// What one pass over a file found.
struct PlatformPass {
  std::uint64_t bytes = 0;      ///< the file's length
  std::string sha256;           ///< of the file's bytes; empty when it was only read
  sl_obs::ndbc::HourMap hours;  ///< the reports kept, by hour
  std::optional<sl_nexrad::s3::Instant> latest;  ///< the latest report time
};

/// The most bytes one piece is read in (a longer line makes its piece longer).
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

/// The most threads that parse pieces of one file.
inline constexpr unsigned kMostParsers = 6;

/// The threads a pass starts beside the calling thread (which reads) on this
/// machine: one to hash, one to join and the rest to parse, two fewer than
/// the cores this process may use, at least 3 and at most kMostParsers + 2.
unsigned default_pass_threads();

/// Reads the file at `path` (at most `cap` bytes) once. With a window, its
/// bytes are hashed and parsed as `parse_platform_file` would parse their
/// text with invalid UTF-8 replaced, and its reports chosen from as
/// `select_hourly_reports` would choose, adding to the same counters;
/// without, it is only read through. A file of more than one piece is
/// worked on by up to `threads` threads beside the calling thread, the
/// first hashing, the second joining the pieces' choices and the rest
/// parsing, the calling thread doing what no thread can be had for; the
/// result is the same however many there are. The read's error otherwise.
std::expected<PlatformPass, sl_store::files::ReadError> pass_platform_file(
    const std::filesystem::path& path, std::uint64_t cap, const std::optional<HourWindow>& window,
    sl_obs::ndbc::Counters& counters, std::size_t piece_bytes = kPieceBytes,
    unsigned threads = default_pass_threads());

}  // namespace sl_ndbc
