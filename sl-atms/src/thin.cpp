#include "sl_atms/thin.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <unordered_map>

#include "sl_nexrad/digest.hpp"
#include "sl_store/files.hpp"

namespace sl_atms {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr std::uint64_t kBeamValues = kBeams * kChannels;

std::string joined(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(std::string(dir)) / std::string(name)).string();
}

template <class T>
Result<std::vector<T>> read_flat(const std::string& path, std::uint64_t count, const char* kind) {
  // The file may hold no more than its shape asks for (count was bounded
  // by the record's scan count, so the product cannot overflow).
  const std::uint64_t want = count * sizeof(T);
  auto wrong_size = [&](std::uint64_t size) {
    return fail(path + ": " + std::to_string(size) + " bytes, expected " + std::to_string(count) +
                " " + kind + " values");
  };
  std::expected<std::string, sl_store::files::ReadError> bytes =
      sl_store::files::read_file(path, want);
  if (!bytes) {
    if (bytes.error().over_cap() && bytes.error().size > 0) return wrong_size(bytes.error().size);
    return fail(bytes.error().message(path));
  }
  if (bytes->size() != want) return wrong_size(bytes->size());
  std::vector<T> values(count);
  if (count > 0) std::memcpy(values.data(), bytes->data(), bytes->size());
  return values;
}

struct Key {
  std::int32_t bin;
  std::uint32_t ring;
  std::uint32_t cell;
  bool operator==(const Key&) const = default;
  auto operator<=>(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::uint64_t h = static_cast<std::uint32_t>(k.bin);
    h = h * 0x9E3779B97F4A7C15ull ^ k.ring;
    h = h * 0x9E3779B97F4A7C15ull ^ k.cell;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// The decoded arrays thin reads.
struct Decoded {
  std::string metadata_text;
  std::uint64_t scans = 0;
  std::vector<float> bt, lat, lon, zenith, azimuth, solar;
  std::vector<double> time;
};

Result<Decoded> read_decoded(std::string_view dir) {
  Decoded d;
  const std::string meta_path = joined(dir, "metadata.json");
  std::expected<std::string, sl_store::files::ReadError> bytes =
      sl_store::files::read_file(meta_path, kDecodedRecordCap);
  if (!bytes) return fail(bytes.error().message(meta_path));
  d.metadata_text = std::move(*bytes);
  nlohmann::json meta;
  try {
    meta = nlohmann::json::parse(d.metadata_text);
  } catch (const nlohmann::json::exception& e) {
    return fail(meta_path + ": " + e.what());
  }
  const nlohmann::json schema =
      meta.is_object() && meta.contains("schema") ? meta["schema"] : nlohmann::json(nullptr);
  if (!schema.is_string() || schema.get<std::string>() != kDecodeSchema) {
    return fail(meta_path + ": schema " +
                schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " is not " +
                std::string(kDecodeSchema));
  }
  const nlohmann::json* scans = meta.contains("scan_count") ? &meta["scan_count"] : nullptr;
  // A JSON integer, not 2.0; and small enough that every size that follows
  // from it (up to scans x 2,112 x 4 bytes) fits in 64 bits.
  if (scans == nullptr || !scans->is_number_unsigned() ||
      scans->get<std::uint64_t>() > std::numeric_limits<std::uint64_t>::max() / (kBeamValues * 4)) {
    return fail("metadata.json lacks scan_count");
  }
  d.scans = scans->get<std::uint64_t>();
  const std::uint64_t beams = d.scans * kBeams;
  Result<std::vector<float>> bt =
      read_flat_f32(dir, "brightness_temperature_k", d.scans * kBeamValues);
  if (!bt) return std::unexpected(bt.error());
  d.bt = std::move(*bt);
  std::vector<float>* fields[] = {&d.lat, &d.lon, &d.zenith, &d.azimuth, &d.solar};
  const char* names[] = {"latitude_deg", "longitude_deg", "satellite_zenith_deg",
                         "satellite_azimuth_deg", "solar_zenith_deg"};
  for (std::size_t i = 0; i < 5; ++i) {
    Result<std::vector<float>> field = read_flat_f32(dir, names[i], beams);
    if (!field) return std::unexpected(field.error());
    *fields[i] = std::move(*field);
  }
  Result<std::vector<double>> time = read_flat_f64(dir, beams);
  if (!time) return std::unexpected(time.error());
  d.time = std::move(*time);
  return d;
}

std::int32_t time_bin(double t, const ThinOptions& options) {
  const double bin = std::floor((t - options.origin_unix_s) / options.bin_s);
  if (std::isnan(bin)) return 0;
  if (bin <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (bin >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(bin);
}

std::uint32_t longitude_cell(double lon, std::uint64_t nlon) {
  double m = std::fmod(lon, 360.0);
  if (m < 0) m += 360.0;
  const double q = std::round(m / (360.0 / static_cast<double>(nlon)));
  const std::uint64_t whole = !(q > 0) ? 0
                              : q >= 18446744073709551616.0
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(q);
  return static_cast<std::uint32_t>(whole % nlon);
}

// atan2 of the sums in degrees, from 0 to 360.
double circular_mean(double sin_sum, double cos_sum) {
  double deg = std::fmod(std::atan2(sin_sum, cos_sum) * kRadToDeg, 360.0);
  if (deg < 0) deg += 360.0;
  return deg;
}

struct Columns {
  std::vector<std::int32_t> bin, ring, cell, count, tb_count;
  std::vector<float> tb_mean, tb_std, lat, lon, zenith, azimuth, solar, scan_angle;
  std::vector<double> time;
};

Columns statistics(const std::vector<std::pair<Key, const Accumulator*>>& cells) {
  const std::size_t n = cells.size();
  Columns c;
  for (auto* v : {&c.bin, &c.ring, &c.cell, &c.count}) v->reserve(n);
  c.tb_count.reserve(n * kChannels);
  c.tb_mean.reserve(n * kChannels);
  c.tb_std.reserve(n * kChannels);
  for (auto* v : {&c.lat, &c.lon, &c.zenith, &c.azimuth, &c.solar, &c.scan_angle}) v->reserve(n);
  c.time.reserve(n);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& [key, a] : cells) {
    const double count = a->count;
    c.bin.push_back(key.bin);
    c.ring.push_back(static_cast<std::int32_t>(key.ring));
    c.cell.push_back(static_cast<std::int32_t>(key.cell));
    c.count.push_back(static_cast<std::int32_t>(a->count));
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
      c.tb_count.push_back(static_cast<std::int32_t>(a->tb_n[ch]));
      if (a->tb_n[ch] == 0) {
        c.tb_mean.push_back(nan);
        c.tb_std.push_back(nan);
        continue;
      }
      const double n_ch = a->tb_n[ch];
      const double mean = a->tb_sum[ch] / n_ch;
      const double variance = std::max(a->tb_sumsq[ch] / n_ch - mean * mean, 0.0);
      c.tb_mean.push_back(static_cast<float>(mean));
      c.tb_std.push_back(static_cast<float>(std::sqrt(variance)));
    }
    c.lat.push_back(static_cast<float>(a->lat_sum / count));
    c.lon.push_back(static_cast<float>(circular_mean(a->sin_lon_sum, a->cos_lon_sum)));
    c.zenith.push_back(static_cast<float>(a->zenith_sum / count));
    c.azimuth.push_back(
        a->cos_azimuth_sum == 0.0 && a->sin_azimuth_sum == 0.0
            ? nan
            : static_cast<float>(circular_mean(a->sin_azimuth_sum, a->cos_azimuth_sum)));
    c.solar.push_back(static_cast<float>(a->solar_zenith_sum / count));
    c.scan_angle.push_back(static_cast<float>(a->scan_angle_abs_sum / count));
    c.time.push_back(a->time_sum / count);
  }
  return c;
}

struct OutputArray {
  const char* name;
  const char* dtype;
  const char* units;
  bool per_channel;
};

// In the order the files are written.
constexpr OutputArray kOutputs[] = {
    {"cell_bin", "<i4", "1", false},
    {"cell_j", "<i4", "1", false},
    {"cell_i", "<i4", "1", false},
    {"count", "<i4", "1", false},
    {"tb_mean_k", "<f4", "K", true},
    {"tb_std_k", "<f4", "K", true},
    {"tb_count", "<i4", "1", true},
    {"lat_mean_deg", "<f4", "degrees_north", false},
    {"lon_mean_deg", "<f4", "degrees_east", false},
    {"zenith_mean_deg", "<f4", "degrees", false},
    {"azimuth_mean_deg", "<f4", "degrees", false},
    {"solar_zenith_mean_deg", "<f4", "degrees", false},
    {"scan_angle_abs_mean_deg", "<f4", "degrees", false},
    {"time_mean_unix_s", "<f8", "s", false},
};

Result<void> write_columns(std::string_view dir, const Columns& c) {
  auto name = [](const OutputArray& a) { return std::string(a.name) + "." + (a.dtype + 1); };
  const std::vector<std::int32_t>* ints[] = {&c.bin, &c.ring, &c.cell, &c.count};
  for (std::size_t i = 0; i < 4; ++i) {
    if (Result<void> w = write_i32(dir, name(kOutputs[i]), *ints[i]); !w) return w;
  }
  if (Result<void> w = write_f32(dir, name(kOutputs[4]), c.tb_mean); !w) return w;
  if (Result<void> w = write_f32(dir, name(kOutputs[5]), c.tb_std); !w) return w;
  if (Result<void> w = write_i32(dir, name(kOutputs[6]), c.tb_count); !w) return w;
  const std::vector<float>* floats[] = {&c.lat,     &c.lon,   &c.zenith,
                                        &c.azimuth, &c.solar, &c.scan_angle};
  for (std::size_t i = 0; i < 6; ++i) {
    if (Result<void> w = write_f32(dir, name(kOutputs[7 + i]), *floats[i]); !w) return w;
  }
  return write_f64(dir, name(kOutputs[13]), c.time);
}

}  // namespace

Result<std::vector<float>> read_flat_f32(std::string_view dir, std::string_view name,
                                         std::uint64_t count) {
  return read_flat<float>(joined(dir, std::string(name) + ".f4"), count, "f32");
}

Result<std::vector<double>> read_flat_f64(std::string_view dir, std::uint64_t count) {
  return read_flat<double>(joined(dir, "beam_time_unix_s.f8"), count, "f64");
}

Json ThinMetadata::to_json() const {
  Json json = Json::object();
  json["schema"] = kThinSchema;
  json["metadata"] = metadata.to_json();
  json["decoded_dir"] = decoded_dir;
  json["decode_metadata_sha256"] = decode_metadata_sha256;
  json["ring_count"] = ring_count;
  json["nlon"] = nlon;
  json["origin_unix_s"] = f64_json(origin_unix_s);
  json["bin_s"] = f64_json(bin_s);
  json["max_zenith_deg"] = f64_json(max_zenith_deg);
  json["beams_in"] = beams_in;
  json["beams_placed"] = beams_placed;
  json["beams_rejected_geometry"] = beams_rejected_geometry;
  json["beams_rejected_zenith"] = beams_rejected_zenith;
  json["cell_count"] = cell_count;
  std::map<std::string, Json> array_map;
  for (const auto& [name, record] : arrays) array_map[name] = record.to_json();
  json["arrays"] = object_of(std::move(array_map));
  return json;
}

Result<ThinMetadata> thin(std::string_view output_dir, std::string_view decoded_dir,
                          const ThinOptions& options, const ToolStamp& stamp) {
  Result<Decoded> decoded = read_decoded(decoded_dir);
  if (!decoded) return std::unexpected(decoded.error());
  const Decoded& d = *decoded;
  if (Result<void> rings = check_rings(options.latitudes); !rings)
    return std::unexpected(rings.error());
  const bool rising = rings_rise(options.latitudes);

  ThinMetadata record;
  record.metadata = stamp;
  record.decoded_dir = std::string(decoded_dir);
  record.decode_metadata_sha256 = sl_nexrad::s3::hex_sha256(d.metadata_text);
  record.ring_count = options.latitudes.size();
  record.nlon = options.nlon;
  record.origin_unix_s = options.origin_unix_s;
  record.bin_s = options.bin_s;
  record.max_zenith_deg = options.max_zenith;
  record.beams_in = d.scans * kBeams;

  std::unordered_map<Key, Accumulator, KeyHash> cells;
  for (std::uint64_t b = 0; b < record.beams_in; ++b) {
    const double lat = d.lat[b], lon = d.lon[b], zenith = d.zenith[b], t = d.time[b];
    if (!(std::fabs(lat) <= 90.0) || !std::isfinite(lon) || !std::isfinite(zenith) ||
        !std::isfinite(t)) {
      ++record.beams_rejected_geometry;
      continue;
    }
    if (zenith > options.max_zenith) {
      ++record.beams_rejected_zenith;
      continue;
    }
    ++record.beams_placed;
    const Key key{time_bin(t, options),
                  static_cast<std::uint32_t>(nearest_ring(options.latitudes, rising, lat)),
                  longitude_cell(lon, options.nlon)};
    Accumulator& a = cells[key];
    ++a.count;
    a.lat_sum += lat;
    const double lambda = lon * kDegToRad;
    a.cos_lon_sum += std::cos(lambda);
    a.sin_lon_sum += std::sin(lambda);
    a.zenith_sum += zenith;
    const double azimuth = d.azimuth[b];
    if (std::isfinite(azimuth)) {
      a.cos_azimuth_sum += std::cos(azimuth * kDegToRad);
      a.sin_azimuth_sum += std::sin(azimuth * kDegToRad);
    }
    const double solar = d.solar[b];
    a.solar_zenith_sum += std::isfinite(solar) ? solar : 0.0;
    a.time_sum += t;
    a.scan_angle_abs_sum += std::fabs((static_cast<double>(b % kBeams) - 47.5) * 1.11);
    for (std::size_t c = 0; c < kChannels; ++c) {
      const double v = d.bt[b * kChannels + c];
      if (!std::isfinite(v)) continue;
      a.tb_sum[c] += v;
      a.tb_sumsq[c] += v * v;
      ++a.tb_n[c];
    }
  }

  std::vector<std::pair<Key, const Accumulator*>> sorted;
  sorted.reserve(cells.size());
  for (const auto& [key, a] : cells) sorted.emplace_back(key, &a);
  std::ranges::sort(sorted, {}, &std::pair<Key, const Accumulator*>::first);
  const Columns columns = statistics(sorted);
  record.cell_count = sorted.size();
  for (const OutputArray& a : kOutputs) {
    std::vector<std::uint64_t> shape = {record.cell_count};
    if (a.per_channel) shape.push_back(kChannels);
    record.arrays.emplace_back(
        a.name, ArrayRecord{std::string(a.name) + "." + (a.dtype + 1), shape, a.dtype, a.units});
  }
  std::string text;
  try {
    text = pretty(record.to_json());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }

  if (Result<void> made = create_directories(output_dir); !made)
    return std::unexpected(made.error());
  // An old record must never sit beside new arrays; when OUTPUT_DIR is the
  // decoded directory, its record was read above.
  const std::string metadata_path = joined(output_dir, "metadata.json");
  if (Result<void> removed = remove_if_present(metadata_path); !removed)
    return std::unexpected(removed.error());
  if (Result<void> written = write_columns(output_dir, columns); !written)
    return std::unexpected(written.error());
  if (Result<void> w = write_file(metadata_path, text); !w) return std::unexpected(w.error());
  return record;
}

std::string thin_summary(const ThinMetadata& record, std::string_view output_dir) {
  nlohmann::json summary = nlohmann::json::object();
  summary["beams_placed"] = record.beams_placed;
  summary["beams_rejected_geometry"] = record.beams_rejected_geometry;
  summary["beams_rejected_zenith"] = record.beams_rejected_zenith;
  summary["cell_count"] = record.cell_count;
  summary["outdir"] = std::string(output_dir);
  summary["schema"] = kThinSchema;
  return summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace sl_atms
