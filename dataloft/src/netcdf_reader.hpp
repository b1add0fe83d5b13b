#pragma once
// The netCDF reader's operations the library uses, over a netCDF id.
// Failures are the reader's status codes.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dataloft/array.hpp"
#include "dataloft/attribute.hpp"
#include "dataloft/error.hpp"
#include "dataloft/file.hpp"
#include "dataloft/metadata.hpp"
#include "handles.hpp"

namespace dataloft {

/// Opens a file by path read-only with the options' chunk cache.
std::expected<std::shared_ptr<const NetcdfHandle>, int> open_netcdf_path(
    const std::string& path, const ReaderOptions& options);
/// Opens a private copy of the bytes read-only.
std::expected<std::shared_ptr<const NetcdfHandle>, int> open_netcdf_bytes(
    std::string_view bytes, const ReaderOptions& options);

/// The root group's dimensions and variables in file order.
std::expected<RootMetadata, int> root_metadata(int ncid);
/// A root dimension by name.
std::expected<ReaderDimension, int> lookup_dimension(int ncid, std::string_view name);
/// A root variable by name, with its id.
std::expected<ReaderVariable, int> lookup_variable(int ncid, std::string_view name,
                                                   int* varid = nullptr);
/// The attributes of a variable in the reader's order; those of a type the
/// library has no kind for are left out.
std::expected<std::vector<Attribute>, int> variable_attributes(int ncid, int varid);
/// One attribute of a variable (or of the root group, NC_GLOBAL) by name.
std::expected<Attribute, int> read_attribute(int ncid, int varid, std::string_view name);
/// A variable by name as 64-bit floats with the reader's own extents;
/// `Netcdf` for the reader's failure, the limit error when the extents
/// exceed what the library reads.
Result<ArrayF64> read_variable(int ncid, std::string_view name);
/// The extent of a variable's storage chunk along its outermost dimension;
/// 1 when it is not chunked or cannot be described.
std::uint64_t variable_chunk_rows(int ncid, std::string_view name);
/// Rows [first, first + rows) along the outermost dimension of a variable
/// by name into `out` (rows times the inner extents); the reader's status
/// on failure, NC_EEDGE when `out` has another size.
int read_variable_rows(int ncid, std::string_view name, std::uint64_t first, std::uint64_t rows,
                       std::span<double> out);

}  // namespace dataloft
