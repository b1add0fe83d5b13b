/*
 * Tells the file format from its leading bytes alone: the eight-byte HDF5 signature, or "CDF" and
 * a version byte.
 */
#include "dataloft/format.hpp"

namespace dataloft {

std::optional<Format> detect_format(std::string_view first_bytes) {
  static constexpr std::string_view kHdf5Signature("\x89HDF\r\n\x1a\n", 8);
  // Shorter input is kept whole, so empty bytes match nothing.
  std::string_view head = first_bytes.substr(0, 8);
  if (head == kHdf5Signature) return Format::Netcdf4;
  if (head.size() < 4 || head.substr(0, 3) != "CDF") return std::nullopt;
  switch (head[3]) {
    case '\x01':
      return Format::Cdf1;
    case '\x02':
      return Format::Cdf2;
    case '\x05':
      return Format::Cdf5;
    default:
      return std::nullopt;
  }
}

}  // namespace dataloft
