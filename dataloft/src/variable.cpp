/*
 * Builds variables from the reader's descriptions and reads their values. try_from_reader resolves
 * each dimension against the overrides and shares the handles with the result, which keeps the
 * files open for later reads. array_f64 checks sizes before it reads, and the row functions pass
 * straight to the netCDF reader.
 */
#include "dataloft/variable.hpp"

#include <netcdf.h>

#include "handles.hpp"
#include "netcdf_reader.hpp"
#include "validate.hpp"

namespace dataloft {

Result<Dimension> Dimension::try_from(const ReaderDimension& dim,
                                      const DimensionOverrides& overrides) {
  auto len = resolve_dimension_length(dim, overrides);
  if (!len) return std::unexpected(len.error());
  return Dimension{dim.name, *len, dim.is_unlimited};
}

Result<Variable> Variable::try_from_reader(std::shared_ptr<const NetcdfHandle> netcdf,
                                           std::shared_ptr<const Hdf5Handle> hdf5,
                                           std::shared_ptr<const DimensionOverrides> overrides,
                                           const ReaderVariable& description,
                                           std::vector<Attribute> attributes) {
  // Stands in for a null override map, so the code below needs no separate path.
  static const DimensionOverrides kNone;
  const DimensionOverrides& map = overrides ? *overrides : kNone;
  Variable out;
  for (const ReaderDimension& dim : description.dimensions) {
    // Set by the mere presence of an entry, whatever its length, and it makes array_f64 consult
    // HDF5 first.
    if (map.contains(dim.name)) out.has_overridden_dims = true;
  }
  out.name = description.name;
  for (const ReaderDimension& dim : description.dimensions) {
    auto built = Dimension::try_from(dim, map);
    // One unresolved or oversized dimension refuses the whole variable.
    if (!built) return std::unexpected(built.error());
    out.dimensions.push_back(std::move(*built));
  }
  out.attributes = std::move(attributes);
  out.netcdf = std::move(netcdf);
  out.hdf5 = std::move(hdf5);
  return out;
}

Result<ArrayF64> Variable::array_f64() const {
  std::vector<std::uint64_t> shape;
  for (const Dimension& dim : dimensions) shape.push_back(dim.len);
  // The resolved lengths are checked first, so an oversized array is refused before either reader
  // is asked.
  auto count = checked_array_elements(name, shape);
  if (!count) return std::unexpected(count.error());
  if (has_overridden_dims) {
    if (auto refused = validate_overridden(hdf5.get(), name)) return std::unexpected(*refused);
  }
  if (!netcdf) return std::unexpected(netcdf_error(NC_EBADID));  // built without a reader
  return read_variable(netcdf->id(), name);
}

std::uint64_t Variable::chunk_rows() const {
  // One row is the same answer the reader gives for an unchunked variable.
  if (!netcdf) return 1;
  return variable_chunk_rows(netcdf->id(), name);
}

Result<void> Variable::read_rows_f64(std::uint64_t first, std::uint64_t rows,
                                     std::span<double> out) const {
  if (!netcdf) return std::unexpected(netcdf_error(NC_EBADID));  // built without a reader
  if (int st = read_variable_rows(netcdf->id(), name, first, rows, out); st != NC_NOERR) {
    return std::unexpected(netcdf_error(st));
  }
  return {};
}

}  // namespace dataloft
