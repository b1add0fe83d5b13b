#pragma once
// One IGRA2 sounding turned into rows of the common table: surface pressure
// for the surface level, then temperature, dewpoint and the two wind
// components of every level that passes the screening.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sl_obs/igra2/counters.hpp"
#include "sl_obs/igra2/station_file.hpp"
#include "sl_obs/table.hpp"

namespace sl_obs::igra2 {

/// Station identifier to elevation in metres, as the station list gives
/// them; empty when the run has no station list.
using StationElevations = std::map<std::string, double>;

/// The mandatory levels in hPa, in the order they are tested.
inline constexpr std::array<double, 16> mandatory_levels = {1000, 925, 850, 700, 500, 400, 300, 250,
                                                            200,  150, 100, 70,  50,  30,  20,  10};

/// The source word of every row.
inline constexpr std::string_view kSource = "igra2";
/// The measurement word of the surface pressure row, and of every other row.
inline constexpr std::string_view kStationPressure = "station_pressure";
inline constexpr std::string_view kSondeLevel = "sonde_level";

/// The error assigned to each variable's rows.
inline constexpr double kSurfacePressureError = 100.0;  ///< Pa
inline constexpr double kTemperatureError = 1.0;        ///< K
inline constexpr double kDewpointError = 2.5;           ///< K
inline constexpr double kWindError = 2.5;               ///< m/s, each component

/// The same per variable name, names in byte order, as the table record lists them.
inline constexpr std::array<std::pair<std::string_view, double>, 5> kVariableErrors = {{
    {"dewpoint_k", kDewpointError},
    {"surface_pressure_pa", kSurfacePressureError},
    {"temperature_k", kTemperatureError},
    {"wind_u_m_s", kWindError},
    {"wind_v_m_s", kWindError},
}};

/// The height in metres of the International Standard Atmosphere at a
/// pressure in Pa (troposphere above 22632 Pa, else the stratosphere form).
double isa_height(std::int64_t pressure_pa);

/// How many minutes before the nominal hour the ascent was released, from
/// the release text HHMM, wrapped into [-720, 720]; absent when the text is
/// not 4 bytes of two signed two-byte numbers.
std::optional<std::int64_t> release_lead_minutes(const std::optional<std::string>& release_text,
                                                 Instant nominal_time);

/// Pushes the sounding's rows into `sink` and counts every level and value
/// it screens out.
/// `file` is the provenance of the station file; `elevations` anchors
/// surface levels that carry no geopotential height. Cannot fail.
void convert_sounding(const Sounding& sounding, const table::RowProvenance& file,
                      bool mandatory_only, const StationElevations& elevations,
                      table::RowSink& sink, Counters& counters);

}  // namespace sl_obs::igra2
