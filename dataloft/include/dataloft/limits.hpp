#pragma once
// The two size limits that bound what one read may allocate, and the rule
// that turns a stored dimension into a usable length.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "dataloft/error.hpp"
#include "dataloft/metadata.hpp"

namespace dataloft {

/// The largest length of one dimension (inclusive).
inline constexpr std::uint64_t kMaxDimensionLength = 25'000'000;
/// The largest element count of one array (inclusive), 2 to the 27th.
inline constexpr std::uint64_t kMaxArrayElements = 134'217'728;

/// The most bytes a program reads whole from one netCDF file (to digest it
/// before it opens the file by path): 1 GiB, some twenty times the largest
/// granule or profile file the archives publish.
inline constexpr std::uint64_t kNetcdfFileCap = 1'073'741'824;

/// Dimension name to inferred length; filled once when a file opens.
using DimensionOverrides = std::map<std::string, std::uint64_t, std::less<>>;

/// The element count of an array of this shape (outermost first): fails with
/// `DimensionLimit` (naming the array) for the first extent over the length
/// limit, `ArrayShapeOverflow` when the product passes 64 bits, and
/// `ArrayTooLarge` above the element limit. An empty shape counts 1.
Result<std::uint64_t> checked_array_elements(std::string_view name,
                                             std::span<const std::uint64_t> shape);

/// The usable length of a dimension: its override when the map has its
/// name, else its stored length; `DimensionLimit` above the length limit,
/// `UnresolvedDimension` for 0 on an unlimited dimension.
Result<std::uint64_t> resolve_dimension_length(const ReaderDimension& dim,
                                               const DimensionOverrides& overrides);

}  // namespace dataloft
