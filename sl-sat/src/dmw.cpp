#include "sl_sat/dmw.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "dataloft/variable.hpp"
#include "sl_nexrad/text.hpp"

namespace sl_sat::dmw {

namespace text = sl_nexrad::text;
using sl_nexrad::s3::fail;

namespace {

constexpr double kFillTolerance = 1e-6;
// Vectors screened between two calls of a scan's sink.
constexpr std::uint64_t kBatch = 1 << 16;

bool equals_fill(double x, double fill) {
  return std::isfinite(fill) && std::fabs(x - fill) < kFillTolerance;
}

sl_nexrad::s3::Error library_error(const dataloft::Error& e) {
  return sl_nexrad::s3::boxed_error(e.message());
}

// The values of the eight variables for a run of vectors, in the order of
// kVariables, with their fills.
struct ValuesView {
  std::array<const double*, 8> values{};
  std::array<double, 8> fills{};
};

enum Position : std::size_t { kLat, kLon, kPressure, kSpeed, kDirection, kTime, kZenith, kDqf };

// The eight required variables in the order they are read and checked.
constexpr std::array<std::string_view, 8> kVariables = {
    "lat", "lon", "pressure", "wind_speed", "wind_direction", "time", "local_zenith_angle", "DQF"};

// The rounded flags of a run of vectors: nearly all carry the same one, so
// a run of equal flags is counted here and added to the map once.
struct FlagTally {
  std::map<std::int64_t, std::uint64_t>& by_value;
  std::int64_t flag = 0;
  std::uint64_t count = 0;

  void add(std::int64_t f) {
    if (f != flag) {
      fold();
      flag = f;
    }
    ++count;
  }
  void fold() {
    if (count > 0) by_value[flag] += count;
    count = 0;
  }
};

// One vector through the screening; the first failing step counts it.
void screen_one(const ValuesView& c, std::size_t i, DmwCounts& n, FlagTally& flags,
                std::vector<DmwVector>& out) {
  const auto value = [&](Position p) { return c.values[p][i]; };
  const double dqf = value(kDqf);
  if (is_missing(dqf, c.fills[kDqf])) {
    ++n.dqf_fill;
    return;
  }
  const std::int64_t flag = saturating_i64(dqf);
  flags.add(flag);
  if (flag != 0) return;
  ++n.dqf_good;
  const double lat = value(kLat);
  const double lon = value(kLon);
  if (is_missing(lat, c.fills[kLat]) || !std::isfinite(lon) || std::fabs(lat) > 90 ||
      equals_fill(lon, c.fills[kLon])) {
    ++n.fill_position;
    return;
  }
  const double pressure = value(kPressure);
  if (!std::isfinite(pressure) || pressure <= 0 || equals_fill(pressure, c.fills[kPressure])) {
    ++n.fill_pressure;
    return;
  }
  const double speed = value(kSpeed);
  const double direction = value(kDirection);
  if (is_missing(speed, c.fills[kSpeed]) || !std::isfinite(direction) || speed < 0 ||
      equals_fill(direction, c.fills[kDirection])) {
    ++n.fill_wind;
    return;
  }
  const double seconds = value(kTime);
  std::optional<Instant> time;
  if (!is_missing(seconds, c.fills[kTime])) time = j2000_to_utc(seconds);
  if (!time) {
    ++n.fill_time;
    return;
  }
  double zenith = value(kZenith);
  if (is_missing(zenith, c.fills[kZenith])) zenith = std::nan("");
  out.push_back({lat, lon, pressure, speed, direction, zenith, *time});
  ++n.vectors_good;
}

// Screens vectors [0, count) of the view, appending the kept ones.
void screen_run(const ValuesView& view, std::size_t count, DmwCounts& counts,
                std::vector<DmwVector>& out) {
  FlagTally flags{counts.dqf_by_value};
  for (std::size_t i = 0; i < count; ++i) screen_one(view, i, counts, flags, out);
  flags.fold();
}

double fill_of(const dataloft::Variable& variable) {
  for (const dataloft::Attribute& a : variable.attributes) {
    if (a.name != "_FillValue") continue;
    if (std::optional<double> fill = a.value.as_f64()) return *fill;
    break;
  }
  return std::nan("");
}

std::string length_message(std::string_view label, std::string_view name, std::uint64_t count,
                           std::uint64_t n) {
  return std::string(label) + ": " + std::string(name) + " has " + std::to_string(count) +
         " values where nMeasures is " + std::to_string(n);
}

// One required variable as the scan reads it: slab by slab from the file
// when it lies along one plain dimension, else whole as read_1d reads it.
struct ColumnSource {
  std::optional<dataloft::Variable> variable;  ///< set for slab reads
  std::vector<double> whole;
  double fill = 0;
};

// The source of one variable; fails with one of read_1d's errors, not
// necessarily the one read_1d would give first (see first_error).
Result<ColumnSource> open_source(const dataloft::File& file, std::string_view name, std::uint64_t n,
                                 std::string_view label) {
  std::optional<dataloft::Variable> variable = file.variable(name);
  if (variable && variable->dimensions.size() == 1 && !variable->has_overridden_dims) {
    if (variable->dimensions[0].len != n) {
      return fail(length_message(label, name, variable->dimensions[0].len, n));
    }
    const double fill = fill_of(*variable);
    return ColumnSource{std::move(variable), {}, fill};
  }
  auto column = read_1d(file, name, n, label);
  if (!column) return std::unexpected(column.error());
  return ColumnSource{std::nullopt, std::move(column->values), column->fill};
}

// The error read_dmw_content reports for a granule whose scan failed: the
// first one the variables give when read whole, in order, one at a time;
// `seen` when they all read (the file changed under the scan).
sl_nexrad::s3::Error first_error(const dataloft::File& file, std::uint64_t n,
                                 std::string_view label, sl_nexrad::s3::Error seen) {
  for (std::string_view name : kVariables) {
    if (auto column = read_1d(file, name, n, label); !column) return column.error();
  }
  return seen;
}

// Vectors per slab: whole chunks of every slab-read variable, about a
// quarter million, and never more than four million (a larger chunk is
// served from the reader's chunk cache, or decoded again per slab).
std::uint64_t slab_length(const std::array<ColumnSource, 8>& sources, std::uint64_t n) {
  constexpr std::uint64_t kSlab = 1 << 18;
  constexpr std::uint64_t kLargestSlab = 1 << 22;
  std::uint64_t chunk = 1;
  for (const ColumnSource& s : sources) {
    if (s.variable) chunk = std::max(chunk, s.variable->chunk_rows());
  }
  const std::uint64_t whole_chunks = (kSlab + chunk - 1) / chunk * chunk;
  return std::max<std::uint64_t>(1, std::min({whole_chunks, kLargestSlab, n}));
}

}  // namespace

bool is_missing(double x, double fill) { return !std::isfinite(x) || equals_fill(x, fill); }

Result<Column> read_1d(const dataloft::File& file, std::string_view name, std::uint64_t n,
                       std::string_view label) {
  std::optional<dataloft::Variable> variable = file.variable(name);
  if (!variable) {
    return fail(std::string(label) + ": variable " + text::quoted(name) +
                " is missing; the DMW product table names it (lat, lon, pressure, wind_speed, "
                "wind_direction, time, local_zenith_angle, DQF) and a file without it is not a "
                "DMW granule this reader knows");
  }
  Column column{{}, fill_of(*variable)};
  auto array = variable->array_f64();
  if (!array) return std::unexpected(library_error(array.error()));
  column.values = std::move(array->values);
  if (column.values.size() != n) return fail(length_message(label, name, column.values.size(), n));
  return column;
}

DmwContent screen_columns(const DmwColumns& columns, std::uint64_t n) {
  const std::array<const Column*, 8> ordered = {&columns.lat,
                                                &columns.lon,
                                                &columns.pressure,
                                                &columns.wind_speed,
                                                &columns.wind_direction,
                                                &columns.time,
                                                &columns.local_zenith_angle,
                                                &columns.dqf};
  ValuesView view;
  for (std::size_t k = 0; k < ordered.size(); ++k) {
    view.values[k] = ordered[k]->values.data();
    view.fills[k] = ordered[k]->fill;
  }
  DmwContent out;
  out.counts.vectors_in_file = n;
  out.vectors.reserve(static_cast<std::size_t>(n));
  screen_run(view, static_cast<std::size_t>(n), out.counts, out.vectors);
  return out;
}

Result<DmwCounts> scan_dmw_content(const dataloft::File& file, std::string_view label,
                                   const VectorSink& sink) {
  std::optional<dataloft::Dimension> measures = file.dimension("nMeasures");
  if (!measures) {
    DmwCounts empty;
    empty.empty = true;
    return empty;
  }
  const std::uint64_t n = measures->len;
  std::array<ColumnSource, 8> sources;
  for (std::size_t k = 0; k < kVariables.size(); ++k) {
    auto source = open_source(file, kVariables[k], n, label);
    if (!source) return std::unexpected(first_error(file, n, label, source.error()));
    sources[k] = std::move(*source);
  }
  const std::uint64_t slab = slab_length(sources, n);
  std::array<std::vector<double>, 8> buffers;
  ValuesView view;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    if (sources[k].variable) buffers[k].resize(static_cast<std::size_t>(slab));
    view.fills[k] = sources[k].fill;
  }
  DmwCounts counts;
  counts.vectors_in_file = n;
  std::vector<DmwVector> kept;
  kept.reserve(static_cast<std::size_t>(std::min(kBatch, slab)));
  for (std::uint64_t first = 0; first < n; first += slab) {
    const std::uint64_t rows = std::min(slab, n - first);
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const ColumnSource& source = sources[k];
      if (!source.variable) {
        view.values[k] = source.whole.data() + first;
        continue;
      }
      std::span<double> into(buffers[k].data(), static_cast<std::size_t>(rows));
      if (auto read = source.variable->read_rows_f64(first, rows, into); !read) {
        return std::unexpected(first_error(file, n, label, library_error(read.error())));
      }
      view.values[k] = into.data();
    }
    // The slab's vectors go to the sink a batch at a time, so the kept list
    // stays small however long the storage chunks are.
    for (std::uint64_t done = 0; done < rows; done += kBatch) {
      ValuesView batch = view;
      for (const double*& values : batch.values) values += done;
      kept.clear();
      screen_run(batch, static_cast<std::size_t>(std::min(kBatch, rows - done)), counts, kept);
      if (!kept.empty()) sink(kept);
    }
  }
  return counts;
}

Result<DmwContent> read_dmw_content(const dataloft::File& file, std::string_view label) {
  DmwContent content;
  auto counts = scan_dmw_content(file, label, [&](std::span<const DmwVector> kept) {
    content.vectors.insert(content.vectors.end(), kept.begin(), kept.end());
  });
  if (!counts) return std::unexpected(counts.error());
  content.counts = std::move(*counts);
  return content;
}

Result<DmwCounts> scan_dmw_file(const std::filesystem::path& path, const VectorSink& sink) {
  auto file = dataloft::File::open(path);
  if (!file) return std::unexpected(library_error(file.error()));
  return scan_dmw_content(*file, text::path_text(path), sink);
}

Result<DmwGranule> read_dmw_granule(const std::filesystem::path& path) {
  auto name = read_dmw_name(path);
  if (!name) return std::unexpected(name.error());
  DmwGranule granule{path, std::move(name->filename), name->band, {}, {}};
  auto counts = scan_dmw_file(path, [&](std::span<const DmwVector> kept) {
    granule.vectors.insert(granule.vectors.end(), kept.begin(), kept.end());
  });
  if (!counts) return std::unexpected(counts.error());
  granule.counts = std::move(*counts);
  return granule;
}

}  // namespace sl_sat::dmw
