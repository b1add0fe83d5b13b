/*
 * Writes synthetic HDF5 granules in pairs: one file of 16-bit brightness counts with their
 * factors, one of per-beam angles and times. Values come from fixed formulas of scan, beam and
 * channel, so a test can recompute what a reader should return, unless the recipe supplies its own
 * functions. Both writers fill flat arrays in row-major order and pass each through put(), which
 * applies the recipe's omissions, reshaping, byte order and compression. write_pairs() repeats
 * this for consecutive granules and lists the files in pairs.txt.
 */
#include "sl_testing/atms_granules.hpp"

#include <fstream>

#include "sl_testing/hdf5_builder.hpp"

namespace sl_testing::atms {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBeams = 96;
constexpr std::size_t kChannels = 22;

// A reshape entry replaces the whole shape, so it may change the rank as well as the extents.
std::vector<hsize_t> shape_or(const GranuleRecipe& recipe, const std::string& name,
                              std::vector<hsize_t> natural) {
  auto it = recipe.reshape.find(name);
  if (it == recipe.reshape.end()) return natural;
  return std::vector<hsize_t>(it->second.begin(), it->second.end());
}

// An empty shape gives 1, the element count of a scalar; a zero extent gives 0.
std::size_t product(const std::vector<hsize_t>& shape) {
  std::size_t n = 1;
  for (hsize_t d : shape) n *= d;
  return n;
}

// The values of the natural shape, cut or repeated to fill `shape`.
template <class T>
std::vector<T> fitted(const std::vector<T>& natural, const std::vector<hsize_t>& shape) {
  // Works on the flat order, not per dimension: four values fitted to six elements become 0, 1, 2,
  // 3, 0, 1. Changing an inner extent therefore shifts values to other beams or channels.
  std::vector<T> values(product(shape));
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = natural.empty() ? T{} : natural[i % natural.size()];
  return values;
}

// T is the type in memory, while `le` and `be` are the candidate file types; they must describe
// the same kind of number.
template <class T>
void put(hid_t group, const GranuleRecipe& recipe, const std::string& name, hid_t le, hid_t be,
         const std::vector<hsize_t>& natural_shape, const std::vector<T>& natural) {
  if (recipe.omit.count(name)) return;
  const std::vector<hsize_t> shape = shape_or(recipe, name, natural_shape);
  const std::vector<T> values = fitted(natural, shape);
  hdf5::Layout layout;
  // HDF5 cannot chunk a scalar and rejects chunk extents of zero, so these datasets keep the
  // default layout even when deflate is asked for.
  if (recipe.deflate && !shape.empty() && product(shape) > 0) {
    layout = hdf5::chunked(shape, true, 4);
    // One index of the first dimension per chunk, so two scans never share one.
    layout.chunk[0] = 1;
  }
  hdf5::add_values<T>(group, name, recipe.big_endian ? be : le, shape, values, layout);
}

hdf5::Id granule_group(hid_t file, const char* leaf) {
  hdf5::Id all = hdf5::add_group(file, "All_Data");
  return hdf5::add_group(all, leaf);
}

}  // namespace

// Stays within 1000 to 30999, which fits signed and unsigned 16-bit storage alike. Scan 1, beam 2,
// channel 3 gives (98 * 22 + 3) + 1000 = 3159.
std::int32_t default_count(std::size_t scan, std::size_t beam, std::size_t channel) {
  return static_cast<std::int32_t>(((scan * kBeams + beam) * kChannels + channel) % 30000 + 1000);
}

double default_angle(const std::string& name, std::size_t scan, std::size_t beam) {
  if (name == "Latitude")
    return -60.0 + 0.8 * static_cast<double>(scan) + 0.1 * static_cast<double>(beam);
  if (name == "Longitude")
    return -179.5 + 3.7 * static_cast<double>(beam) + 0.05 * static_cast<double>(scan);
  // Symmetric about the middle of the scan: beams 47 and 48 both give 0.55, beams 0 and 95 both
  // 52.25.
  if (name == "SatelliteZenithAngle") return std::abs(static_cast<double>(beam) - 47.5) * 1.1;
  if (name == "SatelliteAzimuthAngle") return -170.0 + 3.5 * static_cast<double>(beam);
  return 20.0 + 0.5 * static_cast<double>(scan);  // SolarZenithAngle
}

void write_sdr(const fs::path& path, const GranuleRecipe& recipe) {
  hdf5::Id file = hdf5::create_file(path);
  hdf5::Id group = granule_group(file, "ATMS-SDR_All");
  const std::size_t n = recipe.scans * kBeams * kChannels;
  const std::vector<hsize_t> bt_shape = {recipe.scans, kBeams, kChannels};
  std::vector<std::int32_t> counts(n);
  for (std::size_t s = 0; s < recipe.scans; ++s) {
    for (std::size_t b = 0; b < kBeams; ++b) {
      for (std::size_t c = 0; c < kChannels; ++c) {
        counts[(s * kBeams + b) * kChannels + c] =
            recipe.count ? recipe.count(s, b, c) : default_count(s, b, c);
      }
    }
  }
  // Counts are held in 32 bits until here and then narrowed, so a custom count must fit the chosen
  // type: 40000 fits only the unsigned one.
  if (recipe.signed_counts) {
    put<std::int16_t>(group, recipe, "BrightnessTemperature", H5T_STD_I16LE, H5T_STD_I16BE,
                      bt_shape, std::vector<std::int16_t>(counts.begin(), counts.end()));
  } else {
    put<std::uint16_t>(group, recipe, "BrightnessTemperature", H5T_STD_U16LE, H5T_STD_U16BE,
                       bt_shape, std::vector<std::uint16_t>(counts.begin(), counts.end()));
  }
  put<float>(group, recipe, "BrightnessTemperatureFactors", H5T_IEEE_F32LE, H5T_IEEE_F32BE,
             {recipe.factors.size()}, recipe.factors);
}

void write_geo(const fs::path& path, const GranuleRecipe& recipe) {
  hdf5::Id file = hdf5::create_file(path);
  hdf5::Id group = granule_group(file, "ATMS-SDR-GEO_All");
  const std::vector<hsize_t> beam_shape = {recipe.scans, kBeams};
  for (const char* name : {"Latitude", "Longitude", "SatelliteZenithAngle", "SatelliteAzimuthAngle",
                           "SolarZenithAngle"}) {
    std::vector<float> values(recipe.scans * kBeams);
    // A custom function replaces the formula for its own dataset only; the others keep their
    // defaults.
    auto custom = recipe.angle.find(name);
    for (std::size_t s = 0; s < recipe.scans; ++s) {
      for (std::size_t b = 0; b < kBeams; ++b) {
        values[s * kBeams + b] = static_cast<float>(
            custom != recipe.angle.end() ? custom->second(s, b) : default_angle(name, s, b));
      }
    }
    put<float>(group, recipe, name, H5T_IEEE_F32LE, H5T_IEEE_F32BE, beam_shape, values);
  }
  // One scan every 8/3 s; the beams of a scan 18 ms apart.
  auto iet = [&](std::size_t s, std::size_t b) {
    return recipe.start_iet + static_cast<std::int64_t>(s) * 2'666'667 +
           static_cast<std::int64_t>(b) * 18'000;
  };
  // A file gets MidTime or BeamTime, never both: one value per scan, taken at beam 48 (864000
  // microseconds after the scan's start), or one per beam.
  if (recipe.mid_time) {
    std::vector<std::int64_t> mid(recipe.scans);
    for (std::size_t s = 0; s < recipe.scans; ++s) mid[s] = iet(s, 48);
    put<std::int64_t>(group, recipe, "MidTime", H5T_STD_I64LE, H5T_STD_I64BE, {recipe.scans}, mid);
    return;
  }
  std::vector<std::int64_t> beam(recipe.scans * kBeams);
  for (std::size_t s = 0; s < recipe.scans; ++s) {
    for (std::size_t b = 0; b < kBeams; ++b) beam[s * kBeams + b] = iet(s, b);
  }
  put<std::int64_t>(group, recipe, "BeamTime", H5T_STD_I64LE, H5T_STD_I64BE, beam_shape, beam);
}

std::vector<std::pair<std::string, std::string>> write_pairs(const fs::path& dir, std::size_t pairs,
                                                             std::size_t scans, bool deflate) {
  fs::create_directories(dir);
  std::vector<std::pair<std::string, std::string>> paths;
  std::ofstream list(dir / "pairs.txt", std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < pairs; ++i) {
    GranuleRecipe recipe;
    recipe.scans = scans;
    recipe.deflate = deflate;
    // Starts each granule where the previous one's scans end: with 12 scans, pair 1 begins 12 *
    // 2666667 = 32000004 microseconds after pair 0. Only times differ between pairs, as the other
    // values depend on the scan index within the file.
    recipe.start_iet += static_cast<std::int64_t>(i * scans) * 2'666'667;
    // The stamp is a running number, not derived from start_iet; it keeps names unique and in pair
    // order when sorted.
    const std::string stamp = "npp_d20231114_t" + std::to_string(1000000 + i);
    const fs::path sdr = dir / ("SATMS_" + stamp + ".h5");
    const fs::path geo = dir / ("GATMO_" + stamp + ".h5");
    write_sdr(sdr, recipe);
    write_geo(geo, recipe);
    paths.emplace_back(sdr.string(), geo.string());
    list << sdr.string() << '\t' << geo.string() << '\n';
  }
  return paths;
}

}  // namespace sl_testing::atms
