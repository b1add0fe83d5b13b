/*
 * Turns satellite wind vectors into rows of an observation table, in three steps that share one
 * set of counters. Screening drops vectors outside the limits and numbers the others with a
 * running order owned by the caller. Thinning keeps one candidate per satellite, hour, box and
 * pressure layer, and uses that order to settle ties and to sort the survivors. It exists for a
 * whole list and for candidates offered one by one; both use the same cell arithmetic and the same
 * contest, so they agree. Writing gives two rows per candidate and holds its counts back until the
 * source changes or the run is finished.
 */
#include "winds.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace sl_amv {

namespace chr = std::chrono;
using sl_obs::record::Json;
using sl_obs::record::object_of;
using sl_sat::dmw::saturating_i64;

namespace {

constexpr std::string_view kSource = "goes-dmw";
constexpr std::string_view kMeasurement = "amv_assigned_pressure";
// Radians in one degree, since the sine and cosine below take radians.
constexpr double kDegree = 0.017453292519943295;

// A floor already taken, brought into 64 bits with saturation (NaN gives 0).
std::int64_t floor_i64(double x) { return saturating_i64(std::floor(x)); }

// Mixes one more number into a hash.
std::size_t mix(std::size_t h, std::int64_t v) {
  // The shifted copies of h make the sequence of the numbers matter, so swapping a latitude box
  // with a longitude box normally changes the hash.
  return h ^ (std::hash<std::int64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// Mixes the key's four numbers and its satellite text.
struct ThinKeyHash {
  std::size_t operator()(const ThinKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.satellite);
    for (std::int64_t v : {k.hour, k.lat_box, k.lon_box, k.layer}) h = mix(h, v);
    return h;
  }
};

// Rounds down where plain division truncates toward zero: -1 / 3600 gives 0 with remainder -1, so
// the result becomes -1. The divisor must be positive.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The four numbers of a cell besides its satellite.
struct CellNumbers {
  std::int64_t hour = 0, lat_box = 0, lon_box = 0, layer = 0;
};

CellNumbers cell_numbers(Instant valid_time, double lat, double lon, double pressure_hpa,
                         double box_deg, double layer_hpa) {
  // Flooring puts a time 100 ms before noon at 11:59:59 and so in the earlier hour.
  const auto seconds = chr::floor<chr::seconds>(valid_time).time_since_epoch().count();
  // fmod keeps the sign of its first argument: longitude -190 gives -10, which the next line turns
  // into 350. Longitudes 180 and -180 both give 0 and share a box.
  double x = std::fmod(lon + 180, 360);
  if (x < 0) x += 360;
  return CellNumbers{floor_div(seconds, 3600), floor_i64((lat + 90) / box_deg),
                     floor_i64(x / box_deg), floor_i64(pressure_hpa / layer_hpa)};
}

// Whether the held candidate of a cell stays against a newcomer: its angle
// is smaller, or equal with the smaller order (a NaN angle lets the
// newcomer in).
bool held_stays(double zenith, std::uint64_t order, double held_zenith, std::uint64_t held_order) {
  // The newcomer's values come first, the held one's second; swapping them would reverse the
  // contest. A newcomer at angle 40 loses to a held 25.
  return zenith > held_zenith || (zenith == held_zenith && order >= held_order);
}

}  // namespace

// Call once per granule read, an empty one included, since each call counts one file.
void Counters::add(const sl_sat::dmw::DmwCounts& c) {
  ++files_read;
  if (c.empty) ++files_empty;
  vectors_in_files += c.vectors_in_file;
  dqf_good += c.dqf_good;
  dqf_fill += c.dqf_fill;
  fill_position += c.fill_position;
  fill_pressure += c.fill_pressure;
  fill_wind += c.fill_wind;
  fill_time += c.fill_time;
  for (const auto& [value, n] : c.dqf_by_value) dqf_by_value[std::to_string(value)] += n;
}

Json Counters::json() const {
  Json j = Json::object();
  // The code here never updates candidates, thinned_away, vectors_kept or rows_by_variable; they
  // are reported as the caller set them.
  j["files_read"] = files_read;
  j["files_empty"] = files_empty;
  j["vectors_in_files"] = vectors_in_files;
  j["dqf_good"] = dqf_good;
  j["dqf_by_value"] = object_of(dqf_by_value);
  j["dqf_fill"] = dqf_fill;
  j["fill_position"] = fill_position;
  j["fill_pressure"] = fill_pressure;
  j["fill_wind"] = fill_wind;
  j["fill_time"] = fill_time;
  j["zenith_rejected"] = zenith_rejected;
  j["pressure_out_of_range"] = pressure_out_of_range;
  j["speed_out_of_range"] = speed_out_of_range;
  j["direction_out_of_range"] = direction_out_of_range;
  j["candidates"] = candidates;
  j["thinned_away"] = thinned_away;
  j["vectors_kept"] = vectors_kept;
  j["rows_by_variable"] = object_of(rows_by_variable);
  j["vectors_by_layer"] = object_of(vectors_by_layer);
  j["vectors_by_satellite_band"] = object_of(vectors_by_satellite_band);
  return j;
}

// The tests form a chain, so a vector with several faults is charged only to the first one found.
std::optional<CompactCandidate> screen_vector(const sl_sat::dmw::DmwVector& v,
                                              double max_zenith_deg, std::uint64_t& order,
                                              Counters& counters) {
  // An infinite angle counts as missing, just like NaN, and is not rejected.
  const bool has_zenith = std::isfinite(v.local_zenith_angle);
  if (has_zenith && v.local_zenith_angle > max_zenith_deg) {
    ++counters.zenith_rejected;
  } else if (v.pressure < 100 || v.pressure > 1050) {
    ++counters.pressure_out_of_range;
  } else if (v.wind_speed < 0 || v.wind_speed > 150) {
    ++counters.speed_out_of_range;
  } else if (v.wind_direction < 0 || v.wind_direction > 360) {
    ++counters.direction_out_of_range;
  } else {
    // A missing angle becomes 90, so in thinning the vector loses to one with a smaller measured
    // angle. The order advances only here, which leaves no gaps for dropped vectors.
    return CompactCandidate{v.lat,
                            v.lon,
                            v.pressure,
                            v.wind_speed,
                            v.wind_direction,
                            has_zenith ? v.local_zenith_angle : 90.0,
                            v.time,
                            order++};
  }
  return std::nullopt;
}

// Appends to out and carries the order on, so calls for successive granules build one list with
// distinct orders.
void candidates_from_granule(const sl_sat::dmw::DmwGranule& granule, const GranuleSource& source,
                             double max_zenith_deg, std::uint64_t& order,
                             std::vector<Candidate>& out, Counters& counters) {
  for (const sl_sat::dmw::DmwVector& v : granule.vectors) {
    const std::optional<CompactCandidate> c = screen_vector(v, max_zenith_deg, order, counters);
    if (!c) continue;
    out.push_back(Candidate{source.satellite, source.band, source.revision, c->lat, c->lon,
                            c->pressure_hpa, c->speed, c->direction, c->zenith, c->order,
                            c->valid_time, source.published_time, source.received_time});
  }
}

namespace {

// The positions must match layer_index, and WindRows also counts by them, so a change of sequence
// here has to be made there too.
constexpr Layer kLayers[] = {
    {"low_below_700hPa", 3.0}, {"mid_700_to_400hPa", 4.0}, {"high_above_400hPa", 5.0}};

// The place of a pressure's layer in kLayers.
std::size_t layer_index(double p) {
  // Strict comparisons send exactly 700 to the mid layer and exactly 400 to the high one.
  if (p > 700) return 0;
  if (p > 400) return 1;
  return 2;
}

}  // namespace

Layer layer_of(double p) { return kLayers[layer_index(p)]; }

double standard_height_m(double level_pa) {
  // Higher pressure means lower air: up to about 11 km height follows a power law, above that a
  // logarithm. 100000 Pa gives about 110.88 m, and 20000 Pa about 11784.05 m.
  if (level_pa >= 22632.06) {
    return 44330.76923076923 * (1 - std::pow(level_pa / 101325, 0.1902632044090834));
  }
  return 11000 - 6341.62 * std::log(level_pa / 22632.06);
}

std::string station_id(std::string_view satellite, std::uint8_t band) {
  std::string id = sl_obs::table::safe_station_id(satellite) + "-C";
  // Pads to two digits, so G16 with band 8 becomes G16-C08.
  if (band < 10) id += '0';
  return id + std::to_string(band);
}

void WindRows::take_source(const GranuleSource& source, Counters& counters) {
  // The count must be booked before the station id is overwritten below, or it would go to the new
  // station.
  if (station_vectors_ > 0) counters.vectors_by_satellite_band[row_.station_id] += station_vectors_;
  station_vectors_ = 0;
  source_ = source;
  row_.source = kSource;
  row_.station_id = station_id(source.satellite, source.band);
  row_.measurement = kMeasurement;
  row_.published_time = source.published_time;
  row_.received_time = source.received_time;
  row_.revision = source.revision;
}

void WindRows::push(const CompactCandidate& c, const GranuleSource& source,
                    sl_obs::table::RowSink& sink, Counters& counters) {
  // The source's fields in the row are rebuilt only when the source differs, so a run of
  // candidates from one granule skips that work.
  if (source_ != source) take_source(source, counters);
  const std::size_t layer = layer_index(c.pressure_hpa);
  ++by_layer_[layer];
  ++station_vectors_;
  const double d = c.direction * kDegree;
  const double level_pa = c.pressure_hpa * 100;
  row_.latitude_deg = c.lat;
  row_.longitude_deg = c.lon;
  row_.elevation_m = standard_height_m(level_pa);
  row_.level_pa = level_pa;
  row_.valid_time = c.valid_time;
  row_.error = kLayers[layer].error_m_s;
  row_.variable = "wind_u_m_s";
  // The direction says where the wind comes from, hence the minus sign: 10 m/s from 270 degrees
  // blows east, u = 10.
  row_.value = -c.speed * std::sin(d);
  // The row is reused and changed right after this call, so a sink must take what it needs during
  // push.
  sink.push(row_);
  row_.variable = "wind_v_m_s";
  row_.value = -c.speed * std::cos(d);
  sink.push(row_);
}

// Must follow the last push, or the last station's count and all layer counts are lost. Counts are
// zeroed once booked, so a second call adds nothing.
void WindRows::finish(Counters& counters) {
  if (station_vectors_ > 0) counters.vectors_by_satellite_band[row_.station_id] += station_vectors_;
  station_vectors_ = 0;
  for (std::size_t i = 0; i < std::size(kLayers); ++i) {
    // Unused layers are skipped, so they get no zero entry.
    if (by_layer_[i] > 0) counters.vectors_by_layer[std::string(kLayers[i].key)] += by_layer_[i];
    by_layer_[i] = 0;
  }
}

void push_wind_rows(const CompactCandidate& c, const GranuleSource& source,
                    sl_obs::table::RowSink& sink, Counters& counters) {
  WindRows rows;
  rows.push(c, source, sink, counters);
  rows.finish(counters);
}

void push_wind_rows(const Candidate& c, sl_obs::table::RowSink& sink, Counters& counters) {
  // Fields are matched by position and most are doubles, so the compiler would not notice two of
  // them swapped.
  const CompactCandidate compact{c.lat,       c.lon,    c.pressure_hpa, c.speed,
                                 c.direction, c.zenith, c.valid_time,   c.order};
  const GranuleSource source{c.satellite, c.band, c.revision, c.published_time, c.received_time};
  push_wind_rows(compact, source, sink, counters);
}

// The band is left out, so bands of one satellite compete for the same cell.
ThinKey thin_key(const Candidate& c, double box_deg, double layer_hpa) {
  const CellNumbers n =
      cell_numbers(c.valid_time, c.lat, c.lon, c.pressure_hpa, box_deg, layer_hpa);
  return ThinKey{c.satellite, n.hour, n.lat_box, n.lon_box, n.layer};
}

Thinned thin(std::vector<Candidate> candidates, double box_deg, double layer_hpa) {
  // Each cell holds the index of its current winner; candidates stay where
  // they are until the survivors are moved out. The cells' order plays no
  // part in the result, so a hash map serves.
  std::unordered_map<ThinKey, std::size_t, ThinKeyHash> held;
  held.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    // try_emplace leaves an existing entry alone and returns it, so the current holder is still
    // there to compare with.
    auto [it, fresh] = held.try_emplace(thin_key(c, box_deg, layer_hpa), i);
    if (fresh) continue;
    const Candidate& kept = candidates[it->second];
    if (!held_stays(c.zenith, c.order, kept.zenith, kept.order)) it->second = i;
  }
  // (order, index) pairs sort without touching the candidates themselves.
  std::vector<std::pair<std::uint64_t, std::size_t>> winners;
  winners.reserve(held.size());
  for (const auto& [key, index] : held) winners.emplace_back(candidates[index].order, index);
  std::sort(winners.begin(), winners.end());
  Thinned out;
  out.survivors.reserve(winners.size());
  // Each index sits in one cell only, so no candidate is moved twice. Moving leaves the vector's
  // size unchanged, which the next line needs.
  for (const auto& [order, index] : winners) out.survivors.push_back(std::move(candidates[index]));
  out.removed = candidates.size() - out.survivors.size();
  return out;
}

std::size_t Thinner::CellHash::operator()(const Cell& k) const {
  std::size_t h = std::hash<std::uint32_t>{}(k.satellite);
  for (std::int64_t v : {k.hour, k.lat_box, k.lon_box, k.layer}) h = mix(h, v);
  return h;
}

// Stores the candidate itself, not an index, since no list is kept; memory grows with the cells,
// not with the offers.
void Thinner::offer(std::uint32_t satellite, const CompactCandidate& c) {
  ++offered_;
  const CellNumbers n =
      cell_numbers(c.valid_time, c.lat, c.lon, c.pressure_hpa, box_deg_, layer_hpa_);
  auto [it, fresh] = held_.try_emplace(Cell{satellite, n.hour, n.lat_box, n.lon_box, n.layer}, c);
  if (fresh) return;
  CompactCandidate& kept = it->second;
  if (!held_stays(c.zenith, c.order, kept.zenith, kept.order)) kept = c;
}

// Empties the thinner but leaves its offered count. The sort is needed because a hash map has no
// useful order.
std::vector<CompactCandidate> Thinner::take_survivors() {
  std::vector<CompactCandidate> out;
  out.reserve(held_.size());
  for (const auto& [cell, candidate] : held_) out.push_back(candidate);
  held_ = {};
  std::sort(out.begin(), out.end(),
            [](const CompactCandidate& a, const CompactCandidate& b) { return a.order < b.order; });
  return out;
}

}  // namespace sl_amv
