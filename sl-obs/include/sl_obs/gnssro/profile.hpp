#pragma once
// One occultation profile in memory, and the reader of the object store's
// netCDF-4 L2a files: the root time and attributes through dataloft, the
// "post_Abel" group through the HDF5 side of the same file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataloft/file.hpp"
#include "dataloft/hdf5_file.hpp"
#include "sl_nexrad/error.hpp"
#include "sl_nexrad/time.hpp"

namespace sl_gnssro {

using sl_nexrad::s3::Instant;
using sl_nexrad::s3::Result;

/// One occultation: five lists of `levels` entries each, level i of every
/// list describing the same level, in the source's order.
struct Profile {
  Instant time{};       ///< the reference time, to the millisecond
  std::string station;  ///< receiver "-" transmitter, safe for the CSV
  std::vector<double> altitude_m;
  std::vector<double> latitude_deg;
  std::vector<double> longitude_deg;
  std::vector<double> refractivity_n;
  std::vector<double> dry_pressure_pa;
  std::uint64_t levels = 0;
  std::optional<double> superrefraction_height_m;
};

/// Reads one L2a file. Fails with dataloft's own error when the file does
/// not open, else with a message that names the file.
Result<Profile> read_profile(const std::filesystem::path& path);

/// Reads one L2a file from its bytes (read once, so that its digest and its
/// profile come from the same content) as read_profile reads it by path:
/// the same reader options, the same profile and messages, with `file`
/// naming it in every message, a failed open's included ("{file}:
/// NetCDF read error: ...").
Result<Profile> read_profile_bytes(std::string_view file, std::string_view bytes);

/// One dataset of the post_Abel group as 64-bit floats, row-major; only
/// 64-bit and 32-bit floats are read (the latter widened).
Result<std::vector<double>> group_values(const dataloft::Hdf5Object& group, std::string_view name,
                                         std::string_view file_name);

/// A global attribute as text: a text value, or a list of exactly one text.
std::optional<std::string> attr_string(const dataloft::File& file, std::string_view name);

/// The GPS epoch (1980-01-06T00:00:00 UTC) plus `seconds`, rounded to the
/// millisecond; absent when the instant falls outside years 1678-2261.
std::optional<Instant> gps_time(double seconds);

}  // namespace sl_gnssro
