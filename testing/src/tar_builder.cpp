/*
 * Builds an uncompressed ustar archive in memory: each member is a 512-byte header followed by its
 * data padded to a full block, and two zero blocks end the archive.
 */
#include "sl_testing/tar_builder.hpp"

#include <cstdint>

namespace sl_testing {

namespace {

// Fills from the right and keeps leading zeros: octal(8, 11) gives "00000000010". Bits beyond the
// given digits are dropped.
std::string octal(std::uint64_t value, std::size_t digits) {
  std::string s(digits, '0');
  for (std::size_t i = digits; i-- > 0 && value != 0; value >>= 3) {
    s[i] = static_cast<char>('0' + (value & 7));
  }
  return s;
}

// The name must fit in the 100 bytes before the mode field.
std::string header(const std::string& name, std::uint64_t size) {
  std::string b(512, '\0');
  b.replace(0, name.size(), name);
  b.replace(100, 7, "0000644");
  b.replace(124, 11, octal(size, 11));
  b.replace(136, 11, "14512345670");
  b[156] = '0';
  b.replace(257, 8,
            std::string("ustar\0"
                        "00",
                        8));
  // The checksum is defined over the header with its own field read as spaces, so they go in
  // before summing and every other field must already be set.
  b.replace(148, 8, "        ");
  std::uint64_t sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  b.replace(148, 8, octal(sum, 6) + std::string("\0 ", 2));
  return b;
}

}  // namespace

std::string tar_bytes(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  for (const auto& [name, data] : members) {
    out += header(name, data.size());
    out += data;
    // Rounds up to a whole block: 515 bytes become 1024, and 1024 stay 1024.
    out.resize((out.size() + 511) / 512 * 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace sl_testing
