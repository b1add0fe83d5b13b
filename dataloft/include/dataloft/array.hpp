#pragma once
// The result of a numeric read: a shape and row-major 64-bit floats.

#include <cstdint>
#include <vector>

namespace dataloft {

/// A whole array read as 64-bit floats.
struct ArrayF64 {
  std::vector<std::uint64_t> shape;  ///< outermost first; empty for a scalar
  std::vector<double> values;        ///< row-major, the last index fastest
};

}  // namespace dataloft
