/*
 * Decodes one pair of SDR and GEO files into a Granule: counts become temperatures, angles lose
 * their fill values to NaN and times become Unix seconds. The counts are read first, because their
 * shape sets the scan count that the factors, angles and times are then checked against. A failed
 * read or a wrong shape ends the pair with an error, except for BeamTime, which gives way to
 * MidTime. The digests run beside the reads and are collected at the end.
 */
#include "sl_atms/granule.hpp"

#include <cmath>
#include <filesystem>
#include <limits>

#include "sl_atms/reads.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_store/path_name.hpp"

namespace sl_atms {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string dataset_path(std::string_view group, std::string_view name) {
  return std::string(group) + "/" + std::string(name);
}

// A dataset read's message names the dataset; the file it was read from
// goes in front, so that a run over many pairs says which file failed.
template <class T>
Result<T> in_file(std::string_view file, Result<T> read) {
  if (!read) return fail(std::string(file) + ": " + read.error().message);
  return read;
}

// Gain and offset per block of scans: V values give V/2 pairs, each over
// scans / (V/2) consecutive scans; every step in 32-bit arithmetic.
Result<std::vector<float>> temperatures(std::string_view sdr_path, const RawCounts& counts,
                                        const std::vector<float>& factors, std::uint64_t scans) {
  const std::uint64_t v = factors.size();
  // The order of the tests matters: v < 2 is ruled out first, so v / 2 is at least 1 when the
  // remainder is taken.
  if (v < 2 || v % 2 != 0 || scans % (v / 2) != 0) {
    return fail(std::string(sdr_path) + ": BrightnessTemperatureFactors has " + std::to_string(v) +
                " values for " + std::to_string(scans) + " scans");
  }
  // With 12 scans and 4 factors a block is 6 scans: scans 0 to 5 use factors[0] and factors[1],
  // scans 6 to 11 use factors[2] and factors[3]. Zero scans pass the check and give a block of 0,
  // but the loop that divides by it then never runs.
  const std::uint64_t block = scans / (v / 2);
  const std::uint64_t per_scan = kBeams * kChannels;
  // The fill test and the conversion of a count are written without a
  // branch, so the loop over a scan vectorises; a fill's lane gives NaN.
  const std::uint16_t fill = first_fill(counts.is_signed);
  std::vector<float> kelvin(counts.values.size());
  for (std::uint64_t scan = 0; scan < scans; ++scan) {
    const std::uint64_t k = scan / block;
    const float gain = factors[2 * k], offset = factors[2 * k + 1];
    // Relies on the caller having checked the shape as [scans, kBeams, kChannels], so that each
    // scan is per_scan consecutive counts.
    const std::uint16_t* raw = counts.values.data() + scan * per_scan;
    float* out = kelvin.data() + scan * per_scan;
    for (std::uint64_t i = 0; i < per_scan; ++i) {
      // Two roundings: the build never contracts these into a fused
      // multiply-add (ISO mode, -ffp-contract=off).
      const float scaled = static_cast<float>(raw[i]) * gain;
      const float value = scaled + offset;
      // Counts are compared as unsigned 16-bit values even for a signed dataset; only the
      // threshold from first_fill depends on the signedness.
      out[i] = raw[i] >= fill ? kNaN : value;
    }
  }
  return kelvin;
}

Result<std::vector<float>> angle_field(const Hdf5File& geo, std::string_view geo_path,
                                       std::string_view name, std::uint64_t scans,
                                       std::uint64_t max_elements) {
  Result<Array<float>> field =
      in_file(geo_path, read_f32(geo, dataset_path(kGeoGroup, name), max_elements));
  if (!field) return std::unexpected(field.error());
  // expect_shape puts only its label in front of the message, so the file has to be part of the
  // label here.
  Result<void> shaped =
      expect_shape(std::string(geo_path) + ": " + std::string(name), field->shape, {scans, kBeams});
  if (!shaped) return std::unexpected(shaped.error());
  for (float& value : field->values) {
    // The limit itself counts as fill: -999.0 becomes NaN while -998.0 stays. Infinities become
    // NaN too.
    if (!std::isfinite(value) || value <= -999.0f) value = kNaN;
  }
  // The move is needed: a member of a local is not moved implicitly on return, so the whole array
  // would be copied.
  return std::move(field->values);
}

Result<std::vector<double>> beam_times(const Hdf5File& geo, std::string_view geo_path,
                                       std::uint64_t scans, std::uint64_t max_elements) {
  // Not wrapped in in_file, because a failure here is dropped rather than reported: a failed read
  // and an unexpected shape both lead to MidTime below.
  Result<Array<std::int64_t>> beam =
      read_i64(geo, dataset_path(kGeoGroup, "BeamTime"), max_elements);
  if (beam && beam->shape == std::vector<std::uint64_t>{scans, kBeams}) {
    std::vector<double> seconds(beam->values.size());
    for (std::size_t i = 0; i < seconds.size(); ++i) seconds[i] = iet_to_unix(beam->values[i]);
    return seconds;
  }
  // Without usable per-beam times each scan's middle time serves all of its beams.
  Result<Array<std::int64_t>> mid =
      in_file(geo_path, read_i64(geo, dataset_path(kGeoGroup, "MidTime"), max_elements));
  if (!mid) return std::unexpected(mid.error());
  Result<void> shaped = expect_shape(std::string(geo_path) + ": MidTime", mid->shape, {scans});
  if (!shaped) return std::unexpected(shaped.error());
  std::vector<double> seconds;
  seconds.reserve(scans * kBeams);
  // Repeats each scan's time kBeams times in a row, which gives the same scan-by-scan layout and
  // length as the BeamTime branch.
  for (std::int64_t t : mid->values) seconds.insert(seconds.end(), kBeams, iet_to_unix(t));
  return seconds;
}

}  // namespace

// Takes microseconds and gives Unix seconds; zero and negative counts become NaN. One constant
// TAI-UTC difference serves every time, whatever its date. The two offsets are subtracted one
// after the other, each step rounding, so regrouping them could change the last bits of the
// result.
double iet_to_unix(std::int64_t t) {
  if (t <= 0) return std::numeric_limits<double>::quiet_NaN();
  const double micro = static_cast<double>(t);
  const double seconds = micro * 1e-6;
  return (seconds - kIetEpochOffsetS) - kTaiMinusUtcS;
}

Result<void> expect_shape(std::string_view label, const std::vector<std::uint64_t>& shape,
                          const std::vector<std::uint64_t>& expected) {
  if (shape == expected) return {};
  return fail(std::string(label) + ": shape " + shape_text(shape) +
              " does not match the expected " + shape_text(expected));
}

// The view points into the granule's own vector, so it holds only while the granule lives and that
// vector is unchanged. A field without an f64 member is read through f32, so each field must set
// one of the two.
std::string_view field_bytes(const Granule& granule, const GranuleField& field) {
  if (field.f64) {
    const std::vector<double>& values = granule.*field.f64;
    return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double)};
  }
  const std::vector<float>& values = granule.*field.f32;
  return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)};
}

// `at_file` may be empty; otherwise it is told 0 for the SDR file and 1 for the GEO file before
// work on that file starts, in the order 0, 1, 0, 1 when nothing fails.
Result<Granule> decode_granule(std::string_view sdr_path, std::string_view geo_path,
                               std::uint64_t max_elements,
                               const std::function<void(std::size_t)>& at_file) {
  auto now_on = [&](std::size_t file) {
    if (at_file) at_file(file);
  };
  now_on(0);
  // Both digests are taken on threads of their own while the datasets are
  // read.
  Result<OpenedHdf5> sdr = open_hdf5(sdr_path, true);
  if (!sdr) return std::unexpected(sdr.error());
  now_on(1);
  Result<OpenedHdf5> geo = open_hdf5(geo_path, true);
  if (!geo) return std::unexpected(geo.error());
  now_on(0);

  Result<RawCounts> counts = in_file(
      sdr_path,
      read_raw_counts(sdr->file, dataset_path(kSdrGroup, "BrightnessTemperature"), max_elements));
  if (!counts) return std::unexpected(counts.error());
  const std::vector<std::uint64_t>& shape = counts->shape;
  // The rank is tested first, so that shape[1] and shape[2] exist when they are read.
  if (shape.size() != 3 || shape[1] != kBeams || shape[2] != kChannels) {
    return fail(std::string(sdr_path) + ": BrightnessTemperature shape " + shape_text(shape) +
                ", expected [scans, 96, 22]");
  }
  Granule granule;
  granule.scans = shape[0];
  Result<Array<float>> factors = in_file(
      sdr_path,
      read_f32(sdr->file, dataset_path(kSdrGroup, "BrightnessTemperatureFactors"), max_elements));
  if (!factors) return std::unexpected(factors.error());
  granule.factors = std::move(factors->values);
  Result<std::vector<float>> kelvin =
      temperatures(sdr_path, *counts, granule.factors, granule.scans);
  if (!kelvin) return std::unexpected(kelvin.error());
  granule.brightness_temperature = std::move(*kelvin);
  counts->values = {};

  now_on(1);
  std::vector<float>* fields[] = {&granule.latitude, &granule.longitude, &granule.satellite_zenith,
                                  &granule.satellite_azimuth, &granule.solar_zenith};
  // Paired with `fields` by position: a name moved without its target would fill the wrong array
  // unnoticed, since all five share one shape.
  const std::string_view names[] = {"Latitude", "Longitude", "SatelliteZenithAngle",
                                    "SatelliteAzimuthAngle", "SolarZenithAngle"};
  for (std::size_t i = 0; i < 5; ++i) {
    Result<std::vector<float>> field =
        angle_field(geo->file, geo_path, names[i], granule.scans, max_elements);
    if (!field) return std::unexpected(field.error());
    *fields[i] = std::move(*field);
  }
  Result<std::vector<double>> times = beam_times(geo->file, geo_path, granule.scans, max_elements);
  if (!times) return std::unexpected(times.error());
  granule.beam_time = std::move(*times);

  granule.sdr_path = std::string(sdr_path);
  granule.geo_path = std::string(geo_path);
  // Collected only now, so that waiting for a digest does not hold up the dataset reads.
  granule.sdr_sha256 = sdr->digest_aside.get();
  granule.geo_sha256 = geo->digest_aside.get();
  // Derived from the SDR path alone; the GEO path is not compared with it.
  granule.spacecraft = spacecraft_of(sdr_path);
  granule.sdr_user_block = sdr->user_block;
  granule.geo_user_block = geo->user_block;
  return granule;
}

}  // namespace sl_atms
