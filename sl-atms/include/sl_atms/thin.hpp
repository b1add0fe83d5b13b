#pragma once
// The thin command: decoded beams placed on a grid of time bins, latitude
// rings and longitude cells; one row of means, spreads and counts per
// occupied cell, written as flat arrays with metadata.json.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_atms/decode.hpp"
#include "sl_atms/json.hpp"

namespace sl_atms {

inline constexpr std::string_view kThinSchema = "nimbo-sl-atms-thin-v1";
/// The largest latitudes file read, 16 MiB (one ring per line).
inline constexpr std::uint64_t kLatitudesFileCap = 16777216;
/// The largest decoded metadata.json read, 64 MiB (a few hundred bytes per granule).
inline constexpr std::uint64_t kDecodedRecordCap = 67108864;

/// The grid's parameters.
struct ThinOptions {
  std::vector<double> latitudes;  ///< ring latitudes in file order
  std::uint64_t nlon = 0;         ///< longitude cells, 2 to 2147483647
  double origin_unix_s = 0;       ///< start of time bin 0
  double bin_s = 0;               ///< length of a time bin, > 0
  double max_zenith = 90.0;       ///< largest satellite zenith placed
};

/// Parses the option words after DECODED_DIR (name and value pairs) and
/// reads the latitude file. The first failing check gives its message.
Result<ThinOptions> parse_thin_options(std::span<const std::string> words);

/// At least two rings, rising strictly or never rising.
Result<void> check_rings(const std::vector<double>& rings);

/// Whether the second ring is greater than the first.
bool rings_rise(const std::vector<double>& rings);

/// The index of the ring nearest to the finite latitude `lat` (a tie goes
/// to the lower index), for a checked list of at least two rings.
std::size_t nearest_ring(const std::vector<double>& rings, bool rising, double lat);

/// Reads DIR/NAME.f4 as `count` little-endian 32-bit floats. Messages:
/// "{path}: {system text}", "{path}: {bytes} bytes, expected {count} f32 values".
Result<std::vector<float>> read_flat_f32(std::string_view dir, std::string_view name,
                                         std::uint64_t count);
/// Reads DIR/beam_time_unix_s.f8 as `count` little-endian 64-bit floats.
Result<std::vector<double>> read_flat_f64(std::string_view dir, std::uint64_t count);

/// The sums of one occupied cell.
struct Accumulator {
  std::uint32_t count = 0;
  std::array<double, 22> tb_sum{}, tb_sumsq{};
  std::array<std::uint32_t, 22> tb_n{};
  double lat_sum = 0, cos_lon_sum = 0, sin_lon_sum = 0, zenith_sum = 0;
  double cos_azimuth_sum = 0, sin_azimuth_sum = 0, solar_zenith_sum = 0, time_sum = 0;
  double scan_angle_abs_sum = 0;
};

/// The content of the thinned directory's metadata.json.
struct ThinMetadata {
  ToolStamp metadata;
  std::string decoded_dir;
  std::string decode_metadata_sha256;
  std::uint64_t ring_count = 0, nlon = 0;
  double origin_unix_s = 0, bin_s = 0, max_zenith_deg = 0;
  std::uint64_t beams_in = 0, beams_placed = 0, beams_rejected_geometry = 0,
                beams_rejected_zenith = 0;
  std::uint64_t cell_count = 0;
  /// In write order; the JSON lists them by name.
  std::vector<std::pair<std::string, ArrayRecord>> arrays;
  Json to_json() const;
};

/// Thins DECODED_DIR into OUTPUT_DIR and gives the record it wrote. An
/// OUTPUT_DIR that is DECODED_DIR (however named) is refused before
/// anything is read: "{output}: thin would overwrite its decoded directory
/// {decoded}". The files are placed as decode places its own; directories
/// made for OUTPUT_DIR are removed again when the run fails or is ended by
/// a terminating signal.
Result<ThinMetadata> thin(std::string_view output_dir, std::string_view decoded_dir,
                          const ThinOptions& options, const ToolStamp& stamp);

/// The one-line summary of the entry: keys ascending, no blanks.
std::string thin_summary(const ThinMetadata& record, std::string_view output_dir);

}  // namespace sl_atms
