#pragma once
// netCDF fixtures written from CDL text by the real `ncgen` (netcdf-bin).

#include <filesystem>
#include <string_view>

namespace sl_testing {

/// Writes the netCDF file `out` from the CDL text `cdl` with `ncgen -k KIND`
/// ("nc4", "classic", "64-bit offset", ...), creating parent directories.
/// The CDL's own "netcdf NAME" line is kept; ncgen's name for the output is
/// overridden by `out`. Fails the test (and returns false) when ncgen refuses
/// the text, with ncgen's standard error in the failure message.
bool ncgen(std::string_view cdl, const std::filesystem::path& out, std::string_view kind = "nc4");

}  // namespace sl_testing
