#pragma once
// Our own walk over a netCDF classic (CDF-1, CDF-2, CDF-5) header, made
// before the netCDF reader sees the data: the reader allocates what a header
// declares (names, lists, arrays) before it checks the claim against the
// bytes, so every length, count and offset is checked here first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dataloft {

/// The most entries the walk takes in one dimension, attribute or variable
/// list, and the most dimensions of one variable (the netCDF library's own
/// limit for the variables it creates).
inline constexpr std::uint64_t kMaxClassicListEntries = 1'048'576;
inline constexpr std::uint64_t kMaxClassicVariableDimensions = 1024;
/// The longest name the netCDF library creates and hands back (bytes).
inline constexpr std::uint64_t kMaxClassicNameBytes = 256;

/// Why the classic header at the start of `image` (the file's whole bytes)
/// cannot be trusted, as one line: a field cut short, a name, list or
/// attribute value longer than the bytes that follow it, a count past its
/// cap, an unknown tag or type, a dimension id out of range, or a
/// variable's data (or the records' data, for `numrecs` records) ending past
/// the last byte. Absent when every declared size fits the bytes. A header
/// whose record count is the streaming mark (all bits set) has its records
/// left unchecked. The image must start with "CDF" and the version byte 1,
/// 2 or 5.
std::optional<std::string> classic_header_fault(std::string_view image);

}  // namespace dataloft
