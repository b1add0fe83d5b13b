#pragma once
// An opened netCDF file: the netCDF handle, the inferred dimension lengths
// and, for netCDF-4 data, a second independent HDF5 handle.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "dataloft/array.hpp"
#include "dataloft/attribute.hpp"
#include "dataloft/error.hpp"
#include "dataloft/limits.hpp"

namespace dataloft {

class NetcdfHandle;
class Hdf5Handle;
struct Dimension;
struct Variable;

/// The settings of every reader open: 64 MiB of chunk cache in 521 slots,
/// standard filters only, and whether the netCDF reader may skip netCDF-4
/// attributes it cannot decode.
struct ReaderOptions {
  std::uint64_t chunk_cache_bytes = 67'108'864;
  std::uint64_t chunk_cache_slots = 521;
  bool skip_undecodable_attributes = false;
  bool operator==(const ReaderOptions&) const = default;
};

/// The options of an open by path (skipping on) and from bytes (skipping off).
ReaderOptions path_reader_options();
ReaderOptions bytes_reader_options();

/// An opened file. Its handles are shared with every `Variable` it hands
/// out; whatever holds the last reference closes the file. Read-only.
class File {
 public:
  /// Opens a classic or netCDF-4 file by path; `Netcdf` when the netCDF
  /// reader (or our own format check first) refuses it.
  static Result<File> open(const std::filesystem::path& path);
  /// Opens a copy of the bytes; the file keeps no reference to them.
  static Result<File> from_bytes(std::string_view bytes);
  /// The same with the reader options of the caller's choice: a program
  /// that reads a file's bytes once, instead of opening it again by path,
  /// opens them with path_reader_options() to read them as an open by path
  /// would.
  static Result<File> from_bytes(std::string_view bytes, const ReaderOptions& options);
  /// Whether from_bytes refuses `bytes` by our own checks alone, before the
  /// netCDF or HDF5 library sees them: no format named by the first bytes,
  /// or a classic header that declares more than its bytes hold.
  static bool refused_before_the_libraries(std::string_view bytes);

  /// Assembles a file from handles already open and a stated length map.
  File(std::shared_ptr<const NetcdfHandle> netcdf, std::shared_ptr<const Hdf5Handle> hdf5,
       std::shared_ptr<const DimensionOverrides> overrides);

  /// A numeric variable as 64-bit floats with its shape, falling back to the
  /// HDF5 dataset of that name when the netCDF read fails.
  Result<ArrayF64> read_array_f64(std::string_view name) const;
  /// The values of `read_array_f64` alone.
  Result<std::vector<double>> read_f64(std::string_view name) const;
  /// A global attribute; absent when missing or when the reader refuses.
  std::optional<Attribute> attribute(std::string_view name) const;
  /// A root dimension with its usable length; absent on any failure.
  std::optional<Dimension> dimension(std::string_view name) const;
  /// A root variable with its resolved dimensions and its attributes;
  /// absent on any failure.
  std::optional<Variable> variable(std::string_view name) const;

  const std::shared_ptr<const NetcdfHandle>& netcdf() const { return netcdf_; }
  /// The second HDF5 handle; null for classic data or a failed open.
  const std::shared_ptr<const Hdf5Handle>& hdf5() const { return hdf5_; }
  const DimensionOverrides& dimension_overrides() const { return *overrides_; }
  const std::shared_ptr<const DimensionOverrides>& shared_overrides() const { return overrides_; }

 private:
  std::shared_ptr<const NetcdfHandle> netcdf_;
  std::shared_ptr<const Hdf5Handle> hdf5_;
  std::shared_ptr<const DimensionOverrides> overrides_;
};

}  // namespace dataloft
