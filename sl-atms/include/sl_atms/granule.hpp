#pragma once
// One ATMS granule pair (SDR counts, GEO geolocation) decoded into
// brightness temperatures, five angle fields and beam times.

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "sl_atms/hdf5.hpp"

namespace sl_atms {

inline constexpr std::uint64_t kBeams = 96;
inline constexpr std::uint64_t kChannels = 22;
inline constexpr std::string_view kSdrGroup = "/All_Data/ATMS-SDR_All";
inline constexpr std::string_view kGeoGroup = "/All_Data/ATMS-SDR-GEO_All";
/// Seconds from 1958-01-01 to 1970-01-01, and TAI minus UTC.
inline constexpr double kIetEpochOffsetS = 378691200.0;
inline constexpr double kTaiMinusUtcS = 37.0;

/// One decoded pair.
struct Granule {
  std::string sdr_path, geo_path;
  std::string sdr_sha256, geo_sha256;
  std::string spacecraft;
  std::vector<float> factors;
  std::vector<float> brightness_temperature;  ///< scans x 96 x 22, kelvin, NaN for fills
  std::vector<float> latitude, longitude, satellite_zenith, satellite_azimuth,
      solar_zenith;               ///< scans x 96
  std::vector<double> beam_time;  ///< scans x 96, Unix seconds, NaN when missing
  std::uint64_t sdr_user_block = 0, geo_user_block = 0;
  std::uint64_t scans = 0;
};

/// One of the large arrays of a decoded pair: the stem of its decoded
/// file, its stored type and units, how many values each beam has, and
/// where a Granule keeps it (exactly one of the two members is set).
struct GranuleField {
  std::string_view name;
  std::string_view dtype;
  std::string_view units;
  std::uint64_t per_beam;
  std::vector<float> Granule::*f32;
  std::vector<double> Granule::*f64;
};

/// The seven large arrays, in the one order that the decoded files, the
/// child's memory file and the joined output follow.
inline const GranuleField kGranuleFields[] = {
    {"brightness_temperature_k", "<f4", "K", kChannels, &Granule::brightness_temperature, nullptr},
    {"latitude_deg", "<f4", "degrees_north", 1, &Granule::latitude, nullptr},
    {"longitude_deg", "<f4", "degrees_east", 1, &Granule::longitude, nullptr},
    {"satellite_zenith_deg", "<f4", "degrees", 1, &Granule::satellite_zenith, nullptr},
    {"satellite_azimuth_deg", "<f4", "degrees", 1, &Granule::satellite_azimuth, nullptr},
    {"solar_zenith_deg", "<f4", "degrees", 1, &Granule::solar_zenith, nullptr},
    {"beam_time_unix_s", "<f8", "s", 1, nullptr, &Granule::beam_time},
};
inline constexpr std::size_t kGranuleFieldCount = std::size(kGranuleFields);

/// The bytes of one of `granule`'s large arrays.
std::string_view field_bytes(const Granule& granule, const GranuleField& field);

/// The bytes per value of a field: 4 or 8.
inline std::uint64_t value_bytes(const GranuleField& field) { return field.f64 ? 8 : 4; }

/// Decodes one pair; the first failure's message in the order: opening the
/// SDR file, the GEO file, the SDR datasets, the angle fields, the times,
/// the SDR digest, the GEO digest. `max_elements` caps every dataset read.
/// `at_file` (when set) is told 0 before work on the SDR file and 1 before
/// work on the GEO file, each time the work moves between them.
Result<Granule> decode_granule(std::string_view sdr_path, std::string_view geo_path,
                               std::uint64_t max_elements = 134217728,
                               const std::function<void(std::size_t)>& at_file = {});

/// Nothing when `shape` equals `expected`; else "{label}: shape {shape}
/// does not match the expected {expected}".
Result<void> expect_shape(std::string_view label, const std::vector<std::uint64_t>& shape,
                          const std::vector<std::uint64_t>& expected);

/// The spacecraft token of an SDR file name: the text between its first
/// and second underscore ("npp" of SATMS_npp_d2023...), "unknown" without
/// an underscore, empty for an empty piece or a path without a file name.
std::string spacecraft_of(std::string_view path);

/// IET microseconds as Unix seconds; NaN for t <= 0.
double iet_to_unix(std::int64_t t);

}  // namespace sl_atms
