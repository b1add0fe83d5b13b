#pragma once
// The library's one error value: what a read or an open refused, and why.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace dataloft {

/// An error of the netCDF reader, as its status code.
struct NetcdfError {
  int code = 0;  ///< a netCDF status (negative) or an errno value (positive)
  /// Our own header check's reason, which then stands for the code's text.
  std::string detail;

  /// The reader's own text for the code, or the detail when there is one.
  std::string text() const;
  /// The diagnostic form: NetcdfError { code: -49, text: "..." }.
  std::string debug() const;
  bool operator==(const NetcdfError&) const = default;
};

/// The library's only error type; `kind` holds one of its variants.
struct Error {
  /// The netCDF reader failed; the reader's error is the cause.
  struct Netcdf {
    NetcdfError source;
    bool operator==(const Netcdf&) const = default;
  };
  /// The HDF5 reader failed, or a validation through it did.
  struct Hdf5 {
    std::string text;
    bool operator==(const Hdf5&) const = default;
  };
  /// One dimension or one extent is longer than the library reads.
  struct DimensionLimit {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t max = 0;
    bool operator==(const DimensionLimit&) const = default;
  };
  /// An unlimited dimension stored with length 0 and no inferred length.
  struct UnresolvedDimension {
    std::string name;
    bool operator==(const UnresolvedDimension&) const = default;
  };
  /// The product of a shape does not fit in 64 bits.
  struct ArrayShapeOverflow {
    std::string name;
    std::vector<std::uint64_t> shape;
    bool operator==(const ArrayShapeOverflow&) const = default;
  };
  /// An array holds more elements than the library reads.
  struct ArrayTooLarge {
    std::string name;
    std::uint64_t elements = 0;
    std::uint64_t max = 0;
    bool operator==(const ArrayTooLarge&) const = default;
  };

  std::variant<Netcdf, Hdf5, DimensionLimit, UnresolvedDimension, ArrayShapeOverflow, ArrayTooLarge>
      kind;

  /// The text the error prints as ("NetCDF read error: ...", ...).
  std::string message() const;
  /// The diagnostic form: the variant's name and its payload.
  std::string debug() const;
  /// The cause: the reader's error for `Netcdf`, else null.
  const NetcdfError* source() const;

  /// The variant when it is `T`, else null.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  bool operator==(const Error&) const = default;
};

/// A value or the library's error.
template <class T>
using Result = std::expected<T, Error>;

/// The failure `Netcdf` carrying the reader's status code.
inline Error netcdf_error(int code) { return Error{Error::Netcdf{NetcdfError{code, {}}}}; }
/// The failure `Hdf5` carrying one text.
inline Error hdf5_error(std::string text) { return Error{Error::Hdf5{std::move(text)}}; }

/// The bracketed list form of a shape, as in [3, 4].
std::string shape_text(const std::vector<std::uint64_t>& shape);

}  // namespace dataloft
