#pragma once
// The fixed-column IGRA2 station file: a header line ("#...") per ascent,
// then one data line per reported level. Fields are cut by byte offset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_nexrad/time.hpp"
#include "sl_obs/igra2/counters.hpp"

namespace sl_obs::igra2 {

using sl_nexrad::s3::Instant;

/// One data line: the two level-type digits (9 when unreadable) and the
/// integer fields, each absent when missing or unreadable.
struct Level {
  std::uint8_t lvltyp1 = 9;                ///< 3: a level without pressure
  std::uint8_t lvltyp2 = 9;                ///< 1: the surface level
  std::optional<std::int64_t> etime = {};  ///< since the release, MMMSS
  std::optional<std::int64_t> press = {};  ///< Pa
  std::optional<std::int64_t> gph = {};    ///< geopotential height, m
  std::optional<std::int64_t> temp = {};   ///< tenths of a degree Celsius
  std::optional<std::int64_t> dpdp = {};   ///< dewpoint depression, tenths of a degree
  std::optional<std::int64_t> wdir = {};   ///< degrees
  std::optional<std::int64_t> wspd = {};   ///< tenths of a metre per second

  bool operator==(const Level&) const = default;
};

/// One accepted ascent: in the window and with a position.
struct Sounding {
  /// The header's identifier, trimmed, with ",", '"' and control
  /// characters replaced by "_" so that it cannot break a CSV row.
  std::string station_id;
  std::vector<Level> levels;
  std::optional<std::string> release_text;  ///< the trimmed release field unless blank or "9999"
  double latitude_deg = 0;
  double longitude_deg = 0;
  Instant nominal_time{};
  std::optional<Instant> release_time;  ///< on the day that puts it within 12 h of nominal
};

/// An IGRA2 integer field: trimmed, an optional sign and digits only, in the
/// 64-bit range; absent otherwise and for the missing codes -9999 and -8888.
std::optional<std::int64_t> igra_int(std::string_view field);

/// An accepted ascent as the station file's text holds it: the header's
/// fields read (`levels` left empty) and its data lines not yet read.
struct HeldSounding {
  Sounding sounding;
  /// The lines between its header line and the next header line (or the
  /// end), line ends included: a view into the text, which must outlive it.
  std::string_view data_lines;
};

/// The walk of parse_station_file, counting the same, that leaves each
/// sounding's levels in the text: what a caller holds per sounding is its
/// header's fields, however many levels it has. Sorted (stably) by nominal
/// time. Never fails.
std::vector<HeldSounding> scan_station_file(std::string_view text, Instant start, Instant end,
                                            Counters& counters);

/// Reads a held sounding's data lines into `levels` (cleared first), one
/// level per line of at least 51 bytes; shorter lines were counted by the
/// scan and are skipped.
void read_levels(std::string_view data_lines, std::vector<Level>& levels);

/// The soundings of one station file whose nominal time lies in [start, end]
/// and that have a position, sorted (stably) by nominal time. Never fails:
/// what it cannot read is counted in `counters` (soundings_in_files,
/// headers_malformed, soundings_without_nominal_hour,
/// soundings_without_position, levels_malformed) or skipped.
std::vector<Sounding> parse_station_file(std::string_view text, Instant start, Instant end,
                                         Counters& counters);

}  // namespace sl_obs::igra2
