#pragma once
// From screened vectors to wind rows: the table-level screening into
// candidates, the run's counters, thinning to one vector per cell, and the
// u and v rows of each survivor. A run holds its candidates compact (what
// a granule's candidates share is kept once per granule) and thins them as
// they arrive, so it holds one candidate per cell rather than all of them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sl_nexrad/time.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/table.hpp"
#include "sl_sat/dmw.hpp"

namespace sl_amv {

using sl_nexrad::s3::Instant;

/// The counts of one table run; the record's "counters" in this order.
struct Counters {
  std::uint64_t files_read = 0;
  std::uint64_t files_empty = 0;
  std::uint64_t vectors_in_files = 0;
  std::uint64_t dqf_good = 0;
  std::map<std::string, std::uint64_t> dqf_by_value;  ///< rounded DQF as decimal text
  std::uint64_t dqf_fill = 0;
  std::uint64_t fill_position = 0;
  std::uint64_t fill_pressure = 0;
  std::uint64_t fill_wind = 0;
  std::uint64_t fill_time = 0;
  std::uint64_t zenith_rejected = 0;
  std::uint64_t pressure_out_of_range = 0;
  std::uint64_t speed_out_of_range = 0;
  std::uint64_t direction_out_of_range = 0;
  std::uint64_t candidates = 0;
  std::uint64_t thinned_away = 0;
  std::uint64_t vectors_kept = 0;
  sl_obs::table::VariableCounts rows_by_variable;
  std::map<std::string, std::uint64_t> vectors_by_layer;
  std::map<std::string, std::uint64_t> vectors_by_satellite_band;

  /// Adds a granule's reader counts.
  void add(const sl_sat::dmw::DmwCounts& counts);
  /// The "counters" object.
  sl_obs::record::Json json() const;
};

/// One vector that passed the table-level screening.
struct Candidate {
  std::string satellite;  ///< "G16", or the text the name parsing keeps
  std::uint8_t band = 0;
  std::string revision;
  double lat = 0;
  double lon = 0;
  double pressure_hpa = 0;
  double speed = 0;
  double direction = 0;
  double zenith = 0;        ///< 90 when the granule's angle is missing
  std::uint64_t order = 0;  ///< candidates made before this one in the run
  Instant valid_time{};
  Instant published_time{};
  std::optional<Instant> received_time;
};

/// What a granule's candidates share.
struct GranuleSource {
  std::string satellite;
  std::uint8_t band = 0;
  std::string revision;
  Instant published_time{};
  std::optional<Instant> received_time;
  bool operator==(const GranuleSource&) const = default;
};

/// A candidate as a run holds it, in 64 bytes: the vector's values, its
/// valid time and its order; the rest is its granule's GranuleSource.
struct CompactCandidate {
  double lat = 0;
  double lon = 0;
  double pressure_hpa = 0;
  double speed = 0;
  double direction = 0;
  double zenith = 0;  ///< 90 when the granule's angle is missing
  Instant valid_time{};
  std::uint64_t order = 0;
};
static_assert(sizeof(CompactCandidate) == 64);

/// The table-level screening of one vector: within the zenith limit and the
/// plausible pressure (100-1050 hPa), speed (0-150 m/s) and direction
/// (0-360) ranges it becomes a candidate with the next `order`; otherwise
/// the first failing test's counter goes up and nothing is returned.
std::optional<CompactCandidate> screen_vector(const sl_sat::dmw::DmwVector& vector,
                                              double max_zenith_deg, std::uint64_t& order,
                                              Counters& counters);

/// Appends a candidate per vector that screen_vector passes, in vector
/// order. `order` is the run's running counter.
void candidates_from_granule(const sl_sat::dmw::DmwGranule& granule, const GranuleSource& source,
                             double max_zenith_deg, std::uint64_t& order,
                             std::vector<Candidate>& out, Counters& counters);

/// The pressure layer of a vector: its key and its row error in m/s.
struct Layer {
  std::string_view key;
  double error_m_s = 0;
};
Layer layer_of(double pressure_hpa);

/// The standard-atmosphere height of a pressure level in pascals.
double standard_height_m(double level_pa);

/// "{satellite}-C{band:02}", the satellite made safe for the CSV.
std::string station_id(std::string_view satellite, std::uint8_t band);

/// Pushes the candidate's u row, then its v row, and counts it by layer and
/// by station.
void push_wind_rows(const Candidate& candidate, sl_obs::table::RowSink& sink, Counters& counters);
/// The same for a compact candidate of the granule `source`.
void push_wind_rows(const CompactCandidate& candidate, const GranuleSource& source,
                    sl_obs::table::RowSink& sink, Counters& counters);

/// Pushes a run's survivors as rows, in survivor order, and counts them by
/// layer and by station: the same rows and counts as push_wind_rows, with
/// what a granule's rows share set once per granule in a row kept from one
/// push to the next, and the counts tallied as plain numbers until `finish`
/// adds them to the counters' maps.
class WindRows {
 public:
  /// Pushes the candidate's u row, then its v row.
  void push(const CompactCandidate& candidate, const GranuleSource& source,
            sl_obs::table::RowSink& sink, Counters& counters);
  /// Adds the tallies to the counters: after the last push.
  void finish(Counters& counters);

 private:
  void take_source(const GranuleSource& source, Counters& counters);

  std::optional<GranuleSource> source_;  ///< the one `row_` holds the columns of
  sl_obs::table::TableRow row_;
  std::uint64_t station_vectors_ = 0;  ///< under row_.station_id, not yet counted
  std::uint64_t by_layer_[3] = {};     ///< in the order of layer_index
};

/// The cell a candidate competes in.
struct ThinKey {
  std::string satellite;
  std::int64_t hour = 0;
  std::int64_t lat_box = 0;
  std::int64_t lon_box = 0;
  std::int64_t layer = 0;
  bool operator==(const ThinKey&) const = default;
};

/// The cell of a candidate for boxes of `box_deg` and layers of `layer_hpa`.
ThinKey thin_key(const Candidate& c, double box_deg, double layer_hpa);

/// The survivors of thinning and how many candidates it removed.
struct Thinned {
  std::vector<Candidate> survivors;  ///< in ascending order index
  std::uint64_t removed = 0;
};

/// Keeps one candidate per cell: the smallest zenith angle, ties to the
/// smaller order index; bands pooled. Cannot fail.
Thinned thin(std::vector<Candidate> candidates, double box_deg, double layer_hpa);

/// The rule of thin applied as candidates arrive: every cell holds its
/// current winner and nothing else, so memory follows the cells.
class Thinner {
 public:
  Thinner(double box_deg, double layer_hpa) : box_deg_(box_deg), layer_hpa_(layer_hpa) {}

  /// Offers a candidate of the satellite the caller numbers `satellite`
  /// (one number per satellite text).
  void offer(std::uint32_t satellite, const CompactCandidate& candidate);
  /// The candidates offered so far.
  std::uint64_t offered() const { return offered_; }
  /// The cells' winners in ascending order; the thinner is left empty.
  std::vector<CompactCandidate> take_survivors();

 private:
  struct Cell {
    std::uint32_t satellite = 0;
    std::int64_t hour = 0, lat_box = 0, lon_box = 0, layer = 0;
    bool operator==(const Cell&) const = default;
  };
  struct CellHash {
    std::size_t operator()(const Cell& cell) const;
  };
  double box_deg_;
  double layer_hpa_;
  std::unordered_map<Cell, CompactCandidate, CellHash> held_;
  std::uint64_t offered_ = 0;
};

}  // namespace sl_amv
