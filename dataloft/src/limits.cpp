/*
 * Holds the size checks that turn dimension lengths into an element count or a typed error.
 */
#include "dataloft/limits.hpp"

namespace dataloft {

Result<std::uint64_t> checked_array_elements(std::string_view name,
                                             std::span<const std::uint64_t> shape) {
  // Extents are checked before multiplying, so an oversized one is reported even when a zero
  // elsewhere makes the product 0.
  for (std::uint64_t extent : shape) {
    if (extent > kMaxDimensionLength) {
      return std::unexpected(
          Error{Error::DimensionLimit{std::string(name), extent, kMaxDimensionLength}});
    }
  }
  // An empty shape leaves this at 1, the count of a scalar.
  std::uint64_t product = 1;
  for (std::uint64_t extent : shape) {
    if (__builtin_mul_overflow(product, extent, &product)) {
      return std::unexpected(Error{Error::ArrayShapeOverflow{
          std::string(name), std::vector<std::uint64_t>(shape.begin(), shape.end())}});
    }
  }
  if (product > kMaxArrayElements) {
    return std::unexpected(
        Error{Error::ArrayTooLarge{std::string(name), product, kMaxArrayElements}});
  }
  return product;
}

Result<std::uint64_t> resolve_dimension_length(const ReaderDimension& dim,
                                               const DimensionOverrides& overrides) {
  // An override wins over the reported length.
  auto found = overrides.find(dim.name);
  std::uint64_t len = found != overrides.end() ? found->second : dim.len;
  if (len > kMaxDimensionLength) {
    return std::unexpected(Error{Error::DimensionLimit{dim.name, len, kMaxDimensionLength}});
  }
  // Zero is a valid length for a fixed dimension, but for an unlimited one it counts as
  // unresolved.
  if (len == 0 && dim.is_unlimited) {
    return std::unexpected(Error{Error::UnresolvedDimension{dim.name}});
  }
  return len;
}

}  // namespace dataloft
