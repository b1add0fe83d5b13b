#pragma once
// The GOES ABI level-2 derived-motion-winds granule reader: the granule's
// name and band, the vectors that pass the quality flag and the fill and
// plausibility checks, in file order, and the count of every vector dropped.
// The variables are read and screened a slab at a time, so a caller that
// takes the kept vectors as they come holds no more than one slab of them.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dataloft/file.hpp"
#include "sl_nexrad/error.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_sat/goes.hpp"

namespace sl_sat::dmw {

using sl_nexrad::s3::Instant;
using sl_nexrad::s3::Result;

/// One vector that passed the reader's screening, values as stored.
struct DmwVector {
  double lat = 0;
  double lon = 0;
  double pressure = 0;
  double wind_speed = 0;
  double wind_direction = 0;
  double local_zenith_angle = 0;  ///< NaN when the file's value is missing
  Instant time{};
};

/// Why the vectors of one granule were kept or dropped.
struct DmwCounts {
  std::uint64_t vectors_in_file = 0;
  std::uint64_t dqf_good = 0;
  std::map<std::int64_t, std::uint64_t> dqf_by_value;  ///< every present DQF, rounded
  std::uint64_t dqf_fill = 0;
  std::uint64_t fill_position = 0;
  std::uint64_t fill_pressure = 0;
  std::uint64_t fill_wind = 0;
  std::uint64_t fill_time = 0;
  std::uint64_t vectors_good = 0;
  bool empty = false;  ///< the file has no "nMeasures" dimension
  bool operator==(const DmwCounts&) const = default;
};

/// What a granule's variables yield.
struct DmwContent {
  std::vector<DmwVector> vectors;
  DmwCounts counts;
};

/// What a granule's path says of it.
struct DmwName {
  goes::GoesAbiFilename filename;
  std::uint8_t band = 0;
};

/// Takes kept vectors in file order, a slab's worth at a time; the span is
/// valid for the call only.
using VectorSink = std::function<void(std::span<const DmwVector>)>;

/// One granule as read.
struct DmwGranule {
  std::filesystem::path path;
  goes::GoesAbiFilename filename;
  std::uint8_t band = 0;
  std::vector<DmwVector> vectors;
  DmwCounts counts;
};

/// The values of one variable and the number its "_FillValue" yields (NaN
/// when it has none or it is no number).
struct Column {
  std::vector<double> values;
  double fill = 0;
};

/// The eight variables a granule must hold, each of the same length.
struct DmwColumns {
  Column lat, lon, pressure, wind_speed, wind_direction, time, local_zenith_angle, dqf;
};

/// Whether `x` is missing: not finite, or within 1e-6 of a finite fill.
bool is_missing(double x, double fill);

/// `x` rounded to the nearest integer (halves away from zero) and brought
/// into 64 bits with saturation; NaN gives 0. Inline: the screening calls
/// it for every vector, and the program's own process too.
inline std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  // 2^63 is exactly representable; anything at or above it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

/// Seconds since 2000-01-01T12:00:00Z as an instant; absent when not
/// finite, below 0 or above 4,000,000,000. Inline, as saturating_i64.
inline std::optional<Instant> j2000_to_utc(double seconds) {
  namespace chr = std::chrono;
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 4'000'000'000.0) return std::nullopt;
  const double whole = std::floor(seconds);
  const auto nanos = static_cast<std::int64_t>((seconds - whole) * 1e9);
  const Instant j2000 = Instant(chr::sys_days(chr::year(2000) / 1 / 1)) + chr::hours(12);
  return j2000 + chr::seconds(static_cast<std::int64_t>(whole)) + chr::nanoseconds(nanos);
}

/// The variable `name` as n values with its fill. Fails with "{label}:
/// variable {:?} is missing; ...", the library's read error unchanged, or
/// "{label}: {name} has {} values where nMeasures is {}".
Result<Column> read_1d(const dataloft::File& file, std::string_view name, std::uint64_t n,
                       std::string_view label);

/// Screens vectors 0 to n-1 of the columns (each holding n values).
DmwContent screen_columns(const DmwColumns& columns, std::uint64_t n);

/// The granule's content from an opened file: empty when it has no
/// "nMeasures" dimension, else the eight variables read and screened.
Result<DmwContent> read_dmw_content(const dataloft::File& file, std::string_view label);

/// As read_dmw_content, but the kept vectors go to `sink` slab by slab
/// instead of into a list; the counts are returned. On failure the sink may
/// have seen vectors of the slabs before it; the error is the one
/// read_dmw_content gives.
Result<DmwCounts> scan_dmw_content(const dataloft::File& file, std::string_view label,
                                   const VectorSink& sink);

/// The file name and band of the granule at `path`. Fails with the
/// file-name parse error, "{}: product {} is not a derived-motion-winds
/// granule (ABI-L2-DMW*)" or "{}: the filename carries no band token
/// (C02..C16)".
Result<DmwName> read_dmw_name(const std::filesystem::path& path);

/// Opens the granule at `path` and scans it with scan_dmw_content; the
/// open's error or the scan's.
Result<DmwCounts> scan_dmw_file(const std::filesystem::path& path, const VectorSink& sink);

/// Reads the granule at `path`. Fails with the file-name parse error, "{}:
/// product {} is not a derived-motion-winds granule (ABI-L2-DMW*)", "{}:
/// the filename carries no band token (C02..C16)", the open's error or an
/// error of read_dmw_content.
Result<DmwGranule> read_dmw_granule(const std::filesystem::path& path);

}  // namespace sl_sat::dmw
