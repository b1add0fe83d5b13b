#pragma once
// Where the networked commands connect. `main` fills one value with the
// built-in locations fixed at build time; tests pass loopback servers.

#include <string>

#include "sl_nexrad/s3.hpp"

namespace sl_obs {

/// The network endpoints of the acquisition tools. Every networked command
/// reads its locations from here and from nowhere else.
struct Endpoints {
  /// Scheme and host of the IGRA2 archive ("https://host"): the default
  /// `--archive` lies below it.
  std::string igra2_archive_origin;
  /// Scheme and host that serve the IGRA2 station list; `--archive` never
  /// changes it. The same host as the archive in the shipped programs.
  std::string igra2_station_list_origin;
  /// Base location of the NDBC archive, under which "/stations/" and
  /// "/realtime2/" lie: the default `--archive` of sl_ndbc.
  std::string ndbc_archive = {};
  /// The public object store (scheme, host, addressing) of sl_gnssro and
  /// sl_amv: `builtin_s3_endpoint()` in the shipped programs.
  sl_nexrad::s3::S3Endpoint s3 = {};
  /// Base location of the CDAAC archive of daily tarballs (sl_gnssro).
  std::string cdaac_base = {};
};

}  // namespace sl_obs
