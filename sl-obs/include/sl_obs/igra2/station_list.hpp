#pragma once
// The IGRA2 station list: the fixed-column text naming every radiosonde
// station with its position and elevation. Only the elevation is read.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace sl_obs::igra2 {

/// The elevations the station list gives.
struct StationList {
  /// Station id (11 letters or digits, case kept) to elevation in metres;
  /// the last usable line of a station wins.
  std::map<std::string, double, std::less<>> elevations;
  /// Lines with a valid id but no usable elevation (counted per line).
  std::uint64_t without_elevation = 0;
};

/// Reads ID (columns 1-11) and ELEV (columns 32-37) of every line at least
/// 37 bytes long; an elevation is usable strictly between -998 and 9000.
/// Lines too short, cutting a UTF-8 character at a field edge, or without
/// a valid id are skipped uncounted. Never fails.
StationList parse_station_list(std::string_view text);

}  // namespace sl_obs::igra2
