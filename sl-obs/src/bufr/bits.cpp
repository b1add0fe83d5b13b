/*
 * Extracts bit fields, most significant bit first, from a byte buffer at a cursor `bit`, which
 * moves only past what was read or skipped. `end` limits the cursor in bits, and a request beyond
 * it fails with a text that opens with the caller's `where`. Byte strings go through the same bit
 * reads, so they may start inside a byte.
 */
#include "sl_obs/bufr/bits.hpp"

#include <bit>
#include <cstring>

#include "sl_nexrad/error.hpp"

namespace sl_obs::bufr {

namespace {

std::unexpected<Error> past_end(std::string_view where, std::uint64_t bit, std::uint64_t n,
                                std::uint64_t end) {
  return sl_nexrad::s3::fail(std::string(where) + ": the data run past the end of section 4 (bit " +
                             std::to_string(bit) + " + " + std::to_string(n) + " > " +
                             std::to_string(end) + ")");
}

}  // namespace

Result<std::uint64_t> BitReader::read(std::uint32_t n, std::string_view where) {
  if (n == 0) return 0;
  if (n > 64)
    return sl_nexrad::s3::fail(std::string(where) + ": a " + std::to_string(n) +
                               "-bit field is wider than this reader's word");
  // The second test ties `end` to the real buffer size, which keeps the byte accesses below in
  // bounds.
  if (bit + n > end || end > 8 * static_cast<std::uint64_t>(data.size()))
    return past_end(where, bit, n, end);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::uint64_t first = bit >> 3;
  if (n <= 57 && first + 8 <= data.size()) {
    // The eight bytes from the field's first hold all of it (at most 7 bits
    // of the first come before it): one big-endian word, shifted into place.
    std::uint64_t word;
    std::memcpy(&word, bytes + first, 8);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    // The left shift drops the bits before the field, the right shift those after it. For bit 13
    // and n = 10 the word starts at byte 1 and the value is (word << 5) >> 54.
    const std::uint64_t value = (word << (bit & 7)) >> (64 - n);
    bit += n;
    return value;
  }
  std::uint64_t value = 0;
  std::uint32_t left = n;
  std::uint64_t pos = bit;
  // Fields wider than 57 bits, or within the last bytes of the buffer, are gathered bytewise: bit
  // 13, n = 10 takes 3 bits, then 7.
  while (left > 0) {
    std::uint32_t offset = static_cast<std::uint32_t>(pos & 7);
    std::uint32_t take = 8 - offset < left ? 8 - offset : left;
    std::uint32_t byte = bytes[pos >> 3];
    std::uint32_t chunk = (byte >> (8 - offset - take)) & ((1u << take) - 1);
    value = (value << take) | chunk;
    pos += take;
    left -= take;
  }
  bit = pos;
  return value;
}

Result<std::string> BitReader::read_bytes(std::uint64_t n, std::string_view where) {
  std::string out;
  // A length beyond the section reserves nothing, so a false count cannot force a large allocation
  // before the reads fail.
  out.reserve(n <= end / 8 ? n : 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    auto b = read(8, where);
    if (!b) return std::unexpected(b.error());
    out.push_back(static_cast<char>(*b));
  }
  return out;
}

Result<void> BitReader::skip(std::uint64_t n, std::string_view where) {
  // The separate test of `n` catches a sum that wrapped around.
  if (bit + n > end || n > end) return past_end(where, bit, n, end);
  bit += n;
  return {};
}

}  // namespace sl_obs::bufr
