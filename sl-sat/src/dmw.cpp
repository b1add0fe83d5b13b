#include "sl_sat/dmw.hpp"

#include <cmath>
#include <limits>

#include "dataloft/variable.hpp"
#include "sl_nexrad/text.hpp"

namespace sl_sat::dmw {

namespace text = sl_nexrad::text;
namespace chr = std::chrono;
using sl_nexrad::s3::fail;

namespace {

constexpr double kFillTolerance = 1e-6;
constexpr double kLatestSeconds = 4'000'000'000.0;

Instant j2000() { return Instant(chr::sys_days(chr::year(2000) / 1 / 1)) + chr::hours(12); }

bool equals_fill(double x, double fill) {
  return std::isfinite(fill) && std::fabs(x - fill) < kFillTolerance;
}

sl_nexrad::s3::Error library_error(const dataloft::Error& e) {
  return sl_nexrad::s3::boxed_error(e.message());
}

// One vector through the screening; the first failing step counts it.
void screen_one(const DmwColumns& c, std::size_t i, DmwContent& out) {
  DmwCounts& n = out.counts;
  const double dqf = c.dqf.values[i];
  if (is_missing(dqf, c.dqf.fill)) {
    ++n.dqf_fill;
    return;
  }
  const std::int64_t flag = saturating_i64(dqf);
  ++n.dqf_by_value[flag];
  if (flag != 0) return;
  ++n.dqf_good;
  const double lat = c.lat.values[i];
  const double lon = c.lon.values[i];
  if (is_missing(lat, c.lat.fill) || !std::isfinite(lon) || std::fabs(lat) > 90 ||
      equals_fill(lon, c.lon.fill)) {
    ++n.fill_position;
    return;
  }
  const double pressure = c.pressure.values[i];
  if (!std::isfinite(pressure) || pressure <= 0 || equals_fill(pressure, c.pressure.fill)) {
    ++n.fill_pressure;
    return;
  }
  const double speed = c.wind_speed.values[i];
  const double direction = c.wind_direction.values[i];
  if (is_missing(speed, c.wind_speed.fill) || !std::isfinite(direction) || speed < 0 ||
      equals_fill(direction, c.wind_direction.fill)) {
    ++n.fill_wind;
    return;
  }
  const double seconds = c.time.values[i];
  std::optional<Instant> time;
  if (!is_missing(seconds, c.time.fill)) time = j2000_to_utc(seconds);
  if (!time) {
    ++n.fill_time;
    return;
  }
  double zenith = c.local_zenith_angle.values[i];
  if (is_missing(zenith, c.local_zenith_angle.fill)) zenith = std::nan("");
  out.vectors.push_back({lat, lon, pressure, speed, direction, zenith, *time});
  ++n.vectors_good;
}

}  // namespace

bool is_missing(double x, double fill) { return !std::isfinite(x) || equals_fill(x, fill); }

std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  // 2^63 is exactly representable; anything at or above it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::optional<Instant> j2000_to_utc(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kLatestSeconds) return std::nullopt;
  const double whole = std::floor(seconds);
  const auto nanos = static_cast<std::int64_t>((seconds - whole) * 1e9);
  return j2000() + chr::seconds(static_cast<std::int64_t>(whole)) + chr::nanoseconds(nanos);
}

Result<Column> read_1d(const dataloft::File& file, std::string_view name, std::uint64_t n,
                       std::string_view label) {
  std::optional<dataloft::Variable> variable = file.variable(name);
  if (!variable) {
    return fail(std::string(label) + ": variable " + text::quoted(name) +
                " is missing; the DMW product table names it (lat, lon, pressure, wind_speed, "
                "wind_direction, time, local_zenith_angle, DQF) and a file without it is not a "
                "DMW granule this reader knows");
  }
  Column column{{}, std::nan("")};
  for (const dataloft::Attribute& a : variable->attributes) {
    if (a.name != "_FillValue") continue;
    if (std::optional<double> fill = a.value.as_f64()) column.fill = *fill;
    break;
  }
  auto array = variable->array_f64();
  if (!array) return std::unexpected(library_error(array.error()));
  column.values = std::move(array->values);
  if (column.values.size() != n) {
    return fail(std::string(label) + ": " + std::string(name) + " has " +
                std::to_string(column.values.size()) + " values where nMeasures is " +
                std::to_string(n));
  }
  return column;
}

DmwContent screen_columns(const DmwColumns& columns, std::uint64_t n) {
  DmwContent out;
  out.counts.vectors_in_file = n;
  out.vectors.reserve(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < n; ++i) screen_one(columns, i, out);
  return out;
}

Result<DmwContent> read_dmw_content(const dataloft::File& file, std::string_view label) {
  std::optional<dataloft::Dimension> measures = file.dimension("nMeasures");
  if (!measures) {
    DmwContent empty;
    empty.counts.empty = true;
    return empty;
  }
  const std::uint64_t n = measures->len;
  DmwColumns columns;
  const std::pair<std::string_view, Column*> wanted[] = {
      {"lat", &columns.lat},
      {"lon", &columns.lon},
      {"pressure", &columns.pressure},
      {"wind_speed", &columns.wind_speed},
      {"wind_direction", &columns.wind_direction},
      {"time", &columns.time},
      {"local_zenith_angle", &columns.local_zenith_angle},
      {"DQF", &columns.dqf},
  };
  for (const auto& [name, column] : wanted) {
    auto read = read_1d(file, name, n, label);
    if (!read) return std::unexpected(read.error());
    *column = std::move(*read);
  }
  return screen_columns(columns, n);
}

Result<DmwGranule> read_dmw_granule(const std::filesystem::path& path) {
  const std::string label = text::path_text(path);
  auto name = goes::GoesAbiFilename::parse(path.native());
  if (!name) return std::unexpected(name.error().to_error());
  if (!text::ascii_upper(name->product).starts_with("ABI-L2-DMW")) {
    return fail(label + ": product " + name->product +
                " is not a derived-motion-winds granule (ABI-L2-DMW*)");
  }
  if (!name->channel) return fail(label + ": the filename carries no band token (C02..C16)");
  auto file = dataloft::File::open(path);
  if (!file) return std::unexpected(library_error(file.error()));
  auto content = read_dmw_content(*file, label);
  if (!content) return std::unexpected(content.error());
  const std::uint8_t band = *name->channel;
  return DmwGranule{path, std::move(*name), band, std::move(content->vectors),
                    std::move(content->counts)};
}

}  // namespace sl_sat::dmw
