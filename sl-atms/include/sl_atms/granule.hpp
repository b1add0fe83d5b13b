#pragma once
// One ATMS granule pair (SDR counts, GEO geolocation) decoded into
// brightness temperatures, five angle fields and beam times.

#include <cstdint>
#include <functional>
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
