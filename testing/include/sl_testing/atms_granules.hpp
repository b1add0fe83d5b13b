#pragma once
// ATMS granule pairs (an SDR file of brightness-temperature counts and its
// GEO file) written through the HDF5 builder, with every knob the decoder
// tests need: scans, u16 or i16 counts, factors, byte order, contiguous or
// chunked shuffle+deflate storage, BeamTime or MidTime, and any dataset
// left out, reshaped or replaced by values of the test's choosing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sl_testing::atms {

struct GranuleRecipe {
  std::size_t scans = 12;
  bool signed_counts = false;  ///< i16 counts instead of u16
  bool big_endian = false;     ///< every dataset stored big-endian
  bool deflate = false;        ///< chunked (one scan per chunk) with shuffle and deflate
  bool mid_time = false;       ///< MidTime per scan instead of BeamTime per beam
  std::vector<float> factors = {0.01f, 100.0f};
  std::int64_t start_iet = 1'700'000'000'000'000;  ///< IET microseconds of scan 0, beam 0
  /// Dataset names (as in the granule groups) left out of the files.
  std::set<std::string> omit;
  /// Dataset names written with another shape (values from the pattern, cut or repeated).
  std::map<std::string, std::vector<std::uint64_t>> reshape;
  /// Counts: a function of (scan, beam, channel); the default is a ramp.
  std::function<std::int32_t(std::size_t, std::size_t, std::size_t)> count;
  /// Angle fields by name: (scan, beam) to degrees; defaults are plausible ramps.
  std::map<std::string, std::function<double(std::size_t, std::size_t)>> angle;
};

/// The count that the default ramp gives an element.
std::int32_t default_count(std::size_t scan, std::size_t beam, std::size_t channel);
/// The default value of an angle field ("Latitude", ...) at (scan, beam).
double default_angle(const std::string& name, std::size_t scan, std::size_t beam);

/// Writes the SDR file and the GEO file of one granule.
void write_sdr(const std::filesystem::path& path, const GranuleRecipe& recipe);
void write_geo(const std::filesystem::path& path, const GranuleRecipe& recipe);

/// Writes `pairs` granule pairs of `scans` scans into `dir` as
/// SATMS_npp_d20231114_t<i>.h5 and GATMO_npp_d20231114_t<i>.h5, and the
/// pairs file dir/pairs.txt (one SDR<TAB>GEO line per pair); returns the
/// (SDR, GEO) paths.
std::vector<std::pair<std::string, std::string>> write_pairs(const std::filesystem::path& dir,
                                                             std::size_t pairs, std::size_t scans,
                                                             bool deflate);

}  // namespace sl_testing::atms
