#pragma once
// The bit reader over a message's data section.

#include <cstdint>
#include <string>
#include <string_view>

#include "sl_nexrad/error.hpp"

namespace sl_obs::bufr {

using sl_nexrad::s3::Error;
using sl_nexrad::s3::Result;

/// Reads fields of up to 64 bits, most significant bit first, from a byte
/// buffer, never past `end`.
struct BitReader {
  std::string_view data;  ///< the message's bytes, from its "BUFR"
  std::uint64_t bit = 0;  ///< cursor, bits from the start of `data`
  std::uint64_t end = 0;  ///< bit offset where section 4 ends

  /// The next `n` bits (0 to 64) as a number; fails, leaving the cursor,
  /// when n > 64 or the field would run past `end`. `where` prefixes messages.
  Result<std::uint64_t> read(std::uint32_t n, std::string_view where);
  /// The next `n` bytes, each read as 8 bits at any bit position.
  Result<std::string> read_bytes(std::uint64_t n, std::string_view where);
  /// Moves past `n` bits that are not needed; fails like `read` when they
  /// would run past `end`.
  Result<void> skip(std::uint64_t n, std::string_view where);
};

}  // namespace sl_obs::bufr
