#pragma once
// Derived-motion-winds granules written through the netCDF C API, for the
// tests whose granules are too long for CDL text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sl_testing {

/// One variable of a granule: its values (stored as 64-bit floats) and an
/// optional "_FillValue".
struct DmwColumn {
  std::vector<double> values;
  std::optional<double> fill;
};

/// The eight variables of a granule along one "nMeasures" dimension of
/// lat's length, chunked by `chunk` vectors and deflated.
struct DmwGranuleSpec {
  DmwColumn lat, lon, pressure, wind_speed, wind_direction, time, local_zenith_angle, dqf;
  std::size_t chunk = 4096;
};

/// Writes the granule as netCDF-4 at `out`; fails the test (and returns
/// false) on the library's error.
bool write_dmw_granule(const DmwGranuleSpec& spec, const std::filesystem::path& out);

}  // namespace sl_testing
