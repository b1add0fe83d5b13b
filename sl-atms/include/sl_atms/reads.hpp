#pragma once
// Whole-dataset reads of granule files: 16-bit counts with their fills
// marked, floats as 32 bits, 64-bit integers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_atms/hdf5.hpp"

namespace sl_atms {

/// A dataset's shape (slowest first) and its values in row-major order.
template <class T>
struct Array {
  std::vector<std::uint64_t> shape;
  std::vector<T> values;
};

/// A count, absent for a fill.
using Count = std::optional<std::uint32_t>;

/// The most elements one read allocates.
inline constexpr std::uint64_t kMaxReadElements = 134217728;

/// "[1, 2, 3]": a shape as messages write it.
std::string shape_text(const std::vector<std::uint64_t>& shape);

/// The product of the shape, nothing past `cap` or on overflow.
std::optional<std::uint64_t> checked_count(const std::vector<std::uint64_t>& shape,
                                           std::uint64_t cap);

/// A 16-bit integer dataset as read: each value's 16 bits, signed or not.
struct RawCounts {
  std::vector<std::uint64_t> shape;
  std::vector<std::uint16_t> values;
  bool is_signed = false;
};

/// The smallest raw value that is a fill: 65,528 in unsigned counts, and in
/// signed counts 0x8000, where the negative values begin.
inline std::uint16_t first_fill(bool is_signed) { return is_signed ? 0x8000 : 65528; }

/// The count of one raw value, absent for a fill.
inline Count count_of(std::uint16_t raw, bool is_signed) {
  return raw >= first_fill(is_signed) ? Count() : Count(raw);
}

/// Reads a 16-bit integer dataset as read_counts does, leaving the fill
/// rule (count_of) to the caller: the values stay 2 bytes each.
Result<RawCounts> read_raw_counts(const Hdf5File& file, std::string_view path,
                                  std::uint64_t max_elements = kMaxReadElements);

/// Reads a 16-bit integer dataset: unsigned counts from 65,528 up and
/// negative signed counts are fills. Messages: "{path}: {reader text}"
/// (lookup), "{path}: shape {shape} holds more than 134217728 elements",
/// "{path}: expected a 16-bit integer dataset, found {dtype}",
/// "{path}: read u16: {}" / "{path}: read i16: {}".
Result<Array<Count>> read_counts(const Hdf5File& file, std::string_view path,
                                 std::uint64_t max_elements = kMaxReadElements);

/// Reads a 4- or 8-byte float dataset as 32-bit floats (8-byte values
/// rounded to nearest). Type message "{path}: expected a float dataset,
/// found {dtype}"; read messages "read f32", "read f64".
Result<Array<float>> read_f32(const Hdf5File& file, std::string_view path,
                              std::uint64_t max_elements = kMaxReadElements);

/// Reads an 8-byte integer dataset; unsigned values keep their 64 bits as
/// a signed value. Type message "{path}: expected a 64-bit integer dataset,
/// found {dtype}"; read messages "read i64", "read u64".
Result<Array<std::int64_t>> read_i64(const Hdf5File& file, std::string_view path,
                                     std::uint64_t max_elements = kMaxReadElements);

}  // namespace sl_atms
