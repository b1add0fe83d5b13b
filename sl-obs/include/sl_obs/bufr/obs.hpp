#pragma once
// Decoded BUFR SYNOP, SHIP and TEMP reports as rows of the common table:
// the observation kind of a message, report identity, the conversion
// counters of a run, and the surface and sounding conversions.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/bufr/item.hpp"
#include "sl_obs/bufr/message.hpp"
#include "sl_obs/table.hpp"

namespace sl_obs::bufr_obs {

using bufr::Item;
using table::Instant;
using table::RowProvenance;
using table::TableRow;

/// Items of a subset or a level, in decoded order.
using Items = std::span<const Item>;

/// The numeric value of the first item carrying `d`; none when there is no
/// such item or its value is Text or Missing.
std::optional<double> number_of(Items items, std::uint32_t d);
/// The numeric value of the first item carrying `d` whose value is numeric.
std::optional<double> first_number(Items items, std::uint32_t d);

/// The observation kind of a message.
struct Kind {
  enum Value : std::uint8_t { Synop, Ship, Temp, Unhandled };
  Value value = Unhandled;

  constexpr Kind(Value v) : value(v) {}
  /// The kind decided by the message's top-level descriptors alone.
  static Kind of(const bufr::Message& message);
  /// The same rule over a descriptor list.
  static Kind of_descriptors(std::span<const std::uint32_t> descriptors);
  /// "Synop", "Ship", "Temp" or "Unhandled".
  std::string_view text() const;
  bool operator==(const Kind&) const = default;
};

/// Text keys to counts, in ascending byte order; looked up by any text
/// (std::less<>), so counting under a word builds no key that exists.
using CountMap = std::map<std::string, std::uint64_t, std::less<>>;

/// Adds `n` to the count of `key`, the entry created at 0 when missing.
inline void count_under(CountMap& map, std::string_view key, std::uint64_t n = 1) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), 0).first;
  it->second += n;
}

/// The conversion counters of one run, over all its messages.
struct Counters {
  std::uint64_t subsets = 0;
  std::uint64_t subsets_synop = 0;
  std::uint64_t subsets_ship = 0;
  std::uint64_t subsets_temp = 0;
  std::uint64_t subsets_unhandled_template = 0;
  std::uint64_t subsets_without_time = 0;
  std::uint64_t subsets_without_position = 0;
  std::uint64_t subsets_without_identifier = 0;
  std::uint64_t values_out_of_range = 0;
  std::uint64_t values_dewpoint_above_temperature = 0;
  std::uint64_t values_wind_variable_direction = 0;
  std::uint64_t winds_at_other_sensor_heights = 0;
  std::uint64_t pressures_reduced_only = 0;
  std::uint64_t sounding_levels = 0;
  std::uint64_t sounding_levels_without_pressure = 0;
  std::uint64_t sounding_levels_at_nominal_time = 0;
  std::uint64_t sounding_heights_isa_stamped = 0;
  CountMap rows_by_variable;     ///< rows emitted, by variable
  CountMap unhandled_templates;  ///< subsets of unhandled messages, by template key
  bool operator==(const Counters&) const = default;
};

/// Adds every count of `more` to `into`, map entries key by key: the
/// counters of two runs over parts of the messages add up to those of one
/// run over all of them.
void add(Counters& into, const Counters& more);

/// The station identifier of a subset (WIGOS, WMO block and station, ship
/// or local form), made safe for the CSV; none when it has none.
std::optional<std::string> identifier(Items items);

/// The report time of a subset to the whole second; none when the year,
/// month, day or hour is absent or the time does not exist.
std::optional<Instant> report_time(Items items);

/// A station position in degrees.
struct Position {
  double latitude_deg = 0;
  double longitude_deg = 0;
  bool operator==(const Position&) const = default;
};
/// The station position of a subset; none when absent or out of range.
std::optional<Position> position(Items items);

/// The row emitter of one conversion: appends rows and counts them by variable.
struct Emit {
  const RowProvenance& provenance;
  Counters& counters;
  std::vector<TableRow>& rows;

  /// Counts the row under its variable, then appends it with source "wis2"
  /// and the provenance's revision, published and received times; the
  /// nominal time is `nominal` when given, else the provenance's.
  void push(std::string_view station_id, std::optional<double> level_pa, Instant valid_time,
            std::string_view variable, double latitude_deg, double longitude_deg,
            double elevation_m, double value, double error, std::string_view measurement,
            std::optional<Instant> nominal = std::nullopt);
};

/// The rows of one SYNOP (ship = false) or SHIP subset: pressure,
/// temperature, dew point and wind, each screened; rejections counted.
void surface_rows(Items items, bool ship, const RowProvenance& provenance, Counters& counters,
                  std::vector<TableRow>& rows);

/// One level of a sounding: the level items sharing one outermost
/// replication index, in decoded order, borrowed from their subset.
struct Level {
  std::uint32_t index = 0;
  std::vector<const Item*> items;
};
/// The levels of a TEMP subset in ascending index order; they point into
/// `items`, which must outlive them.
std::vector<Level> levels_of(Items items);

/// The rows of one TEMP subset, level by level; rejections counted.
void sounding_rows(Items items, const RowProvenance& provenance, Counters& counters,
                   std::vector<TableRow>& rows);

/// Every row of a decoded message, subset by subset, with each subset
/// counted under its kind and unhandled templates recorded. Never fails.
std::vector<TableRow> rows_of(const bufr::Message& message, const RowProvenance& provenance,
                              Counters& counters);

/// The rows of subsets [first, last) of a decoded message (`last` at most
/// the subset count) appended to `rows`, each subset counted as `rows_of`
/// counts it: a message's ranges converted one after another give its
/// `rows_of` rows and counts, so a large message converts a part at a time.
void append_rows(const bufr::Message& message, std::size_t first, std::size_t last,
                 const RowProvenance& provenance, Counters& counters, std::vector<TableRow>& rows);

}  // namespace sl_obs::bufr_obs
