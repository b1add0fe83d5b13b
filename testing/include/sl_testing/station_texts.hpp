#pragma once
// One-station fixtures of the two station lists the acquisition programs
// read beside their data: enough for a table run of the real binaries.

namespace sl_testing {

/// An IGRA2 station list holding USM00070026 alone.
inline constexpr const char* kIgra2StationList =
    "USM00070026  71.2889 -156.7814    9.1 AK BARROW/W. POST W.ROGERS  1948 2026  12345\n";

/// An NDBC station table holding buoy 41002 alone.
inline constexpr const char* kNdbcStationTable =
    "# STATION_ID | OWNER | TTYPE | HULL | NAME | PAYLOAD | LOCATION | TIMEZONE | FORECAST | NOTE\n"
    "41002|N|3-meter foundation buoy|3D41|SOUTH HATTERAS|SCOOP payload|31.743 N 74.955 W "
    "(31&#176;44'36\" N 74&#176;57'18\" W)|E|FZNT23|\n";

}  // namespace sl_testing
