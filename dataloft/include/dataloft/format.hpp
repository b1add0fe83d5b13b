#pragma once
// Our own look at the first bytes of a file, made before any reader sees it.

#include <optional>
#include <string_view>

namespace dataloft {

/// The formats the library opens.
enum class Format { Cdf1, Cdf2, Cdf5, Netcdf4 };

/// The format named by the first bytes (up to 8): "CDF" and 1, 2 or 5 for
/// classic data, the 8-byte HDF5 signature for netCDF-4; absent otherwise.
std::optional<Format> detect_format(std::string_view first_bytes);

}  // namespace dataloft
