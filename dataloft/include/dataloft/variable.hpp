#pragma once
// Dimension and variable queries; a variable keeps its own references to
// the file's reader handles and stays readable after its file is gone.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dataloft/array.hpp"
#include "dataloft/attribute.hpp"
#include "dataloft/error.hpp"
#include "dataloft/limits.hpp"
#include "dataloft/metadata.hpp"

namespace dataloft {

class NetcdfHandle;
class Hdf5Handle;

/// A dimension with its usable (resolved) length.
struct Dimension {
  std::string name;
  std::uint64_t len = 0;
  bool is_unlimited = false;

  /// Resolves the reader's dimension against the map; the resolution's error.
  static Result<Dimension> try_from(const ReaderDimension& dim,
                                    const DimensionOverrides& overrides);
  bool operator==(const Dimension&) const = default;
};

/// A variable with its resolved dimensions and converted attributes.
struct Variable {
  std::string name;
  std::vector<Dimension> dimensions;
  std::vector<Attribute> attributes;  ///< in the reader's order
  std::shared_ptr<const NetcdfHandle> netcdf;
  std::shared_ptr<const Hdf5Handle> hdf5;  ///< null when the file has none
  bool has_overridden_dims = false;

  /// Builds a variable from the reader's description; the first dimension
  /// that does not resolve is the error.
  static Result<Variable> try_from_reader(std::shared_ptr<const NetcdfHandle> netcdf,
                                          std::shared_ptr<const Hdf5Handle> hdf5,
                                          std::shared_ptr<const DimensionOverrides> overrides,
                                          const ReaderVariable& description,
                                          std::vector<Attribute> attributes);

  /// The values with their shape; limits first, then the HDF5 validation of
  /// inferred lengths, then the netCDF read (no HDF5 fallback here).
  Result<ArrayF64> array_f64() const;

  /// The extent of one storage chunk along the outermost dimension; 1 for a
  /// variable stored without chunks or one that cannot be described.
  std::uint64_t chunk_rows() const;

  /// Reads `rows` rows along the outermost dimension from `first` into
  /// `out`, which holds their values (rows times the inner extents); the
  /// reader's failure as `Netcdf`. A part of what array_f64 reads, without
  /// its whole-array checks; for a variable without overridden dimensions.
  Result<void> read_rows_f64(std::uint64_t first, std::uint64_t rows, std::span<double> out) const;
};

}  // namespace dataloft
