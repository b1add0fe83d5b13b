#pragma once
// How the netCDF reader describes dimensions and variables. The library's
// logic (length resolution, inference, variable building) works on these
// plain values, so it is tested on descriptions stated in a test as well as
// on what a real file yields.

#include <cstdint>
#include <string>
#include <vector>

namespace dataloft {

/// One dimension as the netCDF reader reports it.
struct ReaderDimension {
  std::string name;
  std::uint64_t len = 0;  ///< the stored length
  bool is_unlimited = false;
  bool operator==(const ReaderDimension&) const = default;
};

/// One variable as the netCDF reader reports it: its name and dimensions.
struct ReaderVariable {
  std::string name;
  std::vector<ReaderDimension> dimensions;  ///< the variable's own order
  bool operator==(const ReaderVariable&) const = default;
};

/// The root group's dimensions and variables, in file order.
struct RootMetadata {
  std::vector<ReaderDimension> dimensions;
  std::vector<ReaderVariable> variables;
};

}  // namespace dataloft
