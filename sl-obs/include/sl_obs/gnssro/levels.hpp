#pragma once
// From one profile to table rows: the screening of every level, the fixed
// grid of target heights, the nearest-level choice and the error model,
// with the counters of one table run.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sl_obs/gnssro/profile.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/table.hpp"

namespace sl_gnssro {

/// The most target heights one walk from the minimum to the maximum may make.
inline constexpr std::uint64_t kMaxTargets = 1'000'000;

/// The measurement word of every row.
inline constexpr std::string_view kMeasurement = "ro_refractivity_tangent_point";

/// The conversion counters of one table run, in record order.
struct Counters {
  using Counts = std::map<std::string, std::uint64_t>;
  std::uint64_t files_read = 0;
  std::uint64_t tarballs_read = 0;
  std::uint64_t tarball_members = 0;
  std::uint64_t profiles_read = 0;
  std::uint64_t profiles_bad_flag = 0;
  std::uint64_t profiles_outside_window = 0;
  std::uint64_t profiles_unreadable = 0;
  std::uint64_t members_not_profiles = 0;
  std::uint64_t levels_in_files = 0;
  std::uint64_t levels_fill = 0;
  std::uint64_t levels_out_of_range = 0;
  std::uint64_t levels_below_superrefraction = 0;
  std::uint64_t levels_outside_altitude_window = 0;
  std::uint64_t target_heights_without_level = 0;
  Counts rows_by_variable;
  std::uint64_t profiles_with_superrefraction = 0;
  Counts profiles_by_station_prefix;
  Counts bad_flags;
};

/// The 18 counters as a record object, maps in byte order of their keys.
sl_obs::record::Json counters_json(const Counters& counters);

/// The part of a station identifier before its first "-".
std::string station_prefix(std::string_view station);

/// The vertical grid of a run.
struct Levels {
  double step_m = 200;
  double min_altitude_m = 0;
  double max_altitude_m = 30000;
};

/// The first target height: the smallest multiple of the step at or above the minimum.
double first_target(const Levels& levels);

/// Whether walking the targets from the first by repeated additions of the
/// step reaches past the maximum within kMaxTargets targets, each addition
/// advancing. The table command refuses a grid that does not.
bool walk_is_bounded(const Levels& levels);

/// The observation error of a level of altitude `z` m, latitude `lat` and
/// refractivity `n`, in N-units.
double refractivity_error(double z, double lat, double n);

/// Screens the profile's levels, picks at most one level per target height
/// and pushes one "refractivity_n" row per pick into `sink`, counting what
/// it drops into `counters`. Returns the number of rows pushed; never fails.
std::uint64_t rows_for(const Profile& profile, std::string_view source,
                       const sl_obs::table::RowProvenance& provenance, Counters& counters,
                       sl_obs::table::RowSink& sink, const Levels& levels);

}  // namespace sl_gnssro
