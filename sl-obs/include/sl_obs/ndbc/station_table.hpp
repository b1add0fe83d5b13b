#pragma once
// The NDBC station table "station_table.txt": pipe-separated lines giving
// each platform's position and kind (fixed platform or buoy).

#include <map>
#include <string>
#include <string_view>

#include "sl_nexrad/error.hpp"

namespace sl_obs::ndbc {

/// One platform of the station table.
struct Platform {
  std::string id;      ///< upper-cased (ASCII letters only)
  double lat = 0;      ///< degrees north, within [-90, 90]
  double lon = 0;      ///< degrees east, within [-180, 180]
  bool fixed = false;  ///< a fixed platform (wind as reported), else a buoy
  bool operator==(const Platform&) const = default;
};

/// Platforms by identifier, in byte-wise order.
using PlatformTable = std::map<std::string, Platform, std::less<>>;

/// "station_table.txt names no platform with a position; the layout changed"
inline constexpr std::string_view kNoPlatform =
    "station_table.txt names no platform with a position; the layout changed";

/// The platforms of the whole table text. Lines that give no platform are
/// skipped silently; a later line for an identifier replaces the earlier.
/// Fails with kNoPlatform when no line gives one.
sl_nexrad::s3::Result<PlatformTable> parse_station_table(std::string_view text);

/// Whether a station-table type text names a fixed platform ("c-man",
/// "weather station", "tower", "platform" or "oil", any case).
bool is_fixed_type(std::string_view type);

}  // namespace sl_obs::ndbc
