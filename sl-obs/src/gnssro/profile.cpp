#include "sl_obs/gnssro/profile.hpp"

#include <charconv>
#include <cmath>
#include <functional>

#include "dataloft/hdf5_read.hpp"
#include "dataloft/limits.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/table.hpp"
#include "sl_store/child.hpp"

namespace sl_gnssro {

namespace s3 = sl_nexrad::s3;
using namespace std::chrono;

namespace {

constexpr std::string_view kLayoutGap = "              ";  // 14 blanks
constexpr double kSuperrefractionCeiling = 1e19;

std::string missing_dataset(std::string_view file, std::string_view name, std::string_view why) {
  return std::string(file) + ": " + std::string(name) + " is missing from the post_Abel group (" +
         std::string(why) + "); the L2a layout this reader" + std::string(kLayoutGap) +
         "knows is root time and the post_Abel group with altitude, latitude, longitude," +
         std::string(kLayoutGap) + "refractivity and dry_pressure";
}

// The element count a dataset's dataspace states, when it is within the
// element cap (a larger one is refused by the read itself).
std::optional<std::uint64_t> stored_elements(const dataloft::Hdf5Object& dataset) {
  const hid_t space = H5Dget_space(dataset.id());
  if (space < 0) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  H5Sclose(space);
  if (n < 0 || static_cast<std::uint64_t>(n) > dataloft::kMaxArrayElements) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::optional<double> superrefraction(const dataloft::Hdf5Object& group, std::string_view file) {
  auto values = group_values(group, "superrefraction_impact_height", file);
  if (!values || values->empty()) return std::nullopt;
  const double v = values->front();
  if (!(v > 0 && v < kSuperrefractionCeiling)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Instant> gps_time(double seconds) {
  static const Instant epoch = *s3::civil_utc(1980, 1, 6);
  static const Instant first = *s3::civil_utc(1678, 1, 1);
  static const Instant last = *s3::civil_utc(2261, 12, 31, 23, 59, 59);
  if (!std::isfinite(seconds)) return std::nullopt;
  const double ms = std::round(seconds * 1000.0);  // halves away from zero
  // In milliseconds since 1970: the span's ends lie too far apart for one
  // nanosecond difference.
  auto ms_of = [](Instant t) {
    return static_cast<double>(duration_cast<milliseconds>(t.time_since_epoch()).count());
  };
  const double lo = ms_of(first) - ms_of(epoch);
  const double hi = ms_of(last) - ms_of(epoch) + 999;
  if (!(ms >= lo && ms <= hi)) return std::nullopt;
  return epoch + milliseconds(static_cast<std::int64_t>(ms));
}

std::optional<std::string> attr_string(const dataloft::File& file, std::string_view name) {
  std::optional<dataloft::Attribute> attribute = file.attribute(name);
  if (!attribute) return std::nullopt;
  const auto& values = attribute->value.values;
  if (const auto* text = std::get_if<std::string>(&values)) return *text;
  if (const auto* list = std::get_if<std::vector<std::string>>(&values)) {
    if (list->size() == 1) return list->front();
  }
  return std::nullopt;
}

Result<std::vector<double>> group_values(const dataloft::Hdf5Object& group, std::string_view name,
                                         std::string_view file_name) {
  auto dataset = dataloft::open_hdf5_dataset(group, name);
  if (!dataset) return s3::fail(missing_dataset(file_name, name, dataset.error().message()));
  // The stored type is checked first: integers are never read as numbers here.
  const std::size_t width = dataloft::stored_float_bytes(*dataset);
  if (width == 0) {
    return s3::fail(std::string(file_name) + ": " + std::string(name) +
                    " is neither F64 nor F32; this reader takes no other type");
  }
  // What the dataset states it holds (its values, and those widened from
  // 32 bits) earns a contained reader its room.
  if (const std::optional<std::uint64_t> n = stored_elements(*dataset)) {
    sl_store::child::stated(*n * (width == 8 ? 8 : 12));
  }
  auto array = dataloft::read_hdf5_dataset_as_f64(dataset->id());
  // A float dataset that cannot be read (a damaged chunk, no memory) says
  // why in the library's words.
  if (!array) {
    std::string why = array.error().message();
    // The library names the dataset too: once is enough.
    const std::string lead = "HDF5 read error: ";
    const std::string named = lead + std::string(name) + ": ";
    if (why.starts_with(named)) why = lead + why.substr(named.size());
    return s3::fail(std::string(file_name) + ": " + std::string(name) + " is unreadable (" + why +
                    ")");
  }
  return std::move(array->values);
}

namespace {

// The profile of a file opened through dataloft, its post_Abel group read
// through the HDF5 open that `open_hdf5` makes of the same data; `file`
// names it in messages.
Result<Profile> profile_of(
    const std::string& file, const dataloft::File& opened,
    const std::function<dataloft::Result<dataloft::Hdf5Object>()>& open_hdf5) {
  auto times = opened.read_f64("time");
  if (!times) return s3::fail(file + ": root time is unreadable (" + times.error().message() + ")");
  if (times->empty()) return s3::fail(file + ": time is empty");
  const double t = times->front();
  if (!(std::isfinite(t) && t > 0)) return s3::fail(file + ": time is fill");
  Profile profile;
  auto instant = gps_time(t);
  if (!instant) {
    char digits[32];
    const auto written = std::to_chars(digits, digits + sizeof digits, t);
    return s3::fail(file + ": time " + std::string(digits, written.ptr) +
                    " s after the GPS epoch lies outside the years 1678-2261");
  }
  profile.time = *instant;

  auto h5 = open_hdf5();
  if (!h5) return s3::fail(file + ": HDF5 open failed: " + h5.error().message());
  auto group = dataloft::open_hdf5_group(*h5, "post_Abel");
  if (!group) {
    return s3::fail(file + ": no post_Abel group (" + group.error().message() +
                    "); this is not a v2.0 L2a occultation file");
  }
  struct Target {
    std::string_view name;
    std::vector<double>* into;
  };
  const Target targets[] = {{"altitude", &profile.altitude_m},
                            {"latitude", &profile.latitude_deg},
                            {"longitude", &profile.longitude_deg},
                            {"refractivity", &profile.refractivity_n},
                            {"dry_pressure", &profile.dry_pressure_pa}};
  for (const Target& target : targets) {
    auto values = group_values(*group, target.name, file);
    if (!values) return std::unexpected(values.error());
    *target.into = std::move(*values);
  }
  const std::size_t n = profile.altitude_m.size();
  if (profile.latitude_deg.size() != n || profile.longitude_deg.size() != n ||
      profile.refractivity_n.size() != n || profile.dry_pressure_pa.size() != n) {
    return s3::fail(file + ": post_Abel arrays disagree on length (" + std::to_string(n) + ", " +
                    std::to_string(profile.latitude_deg.size()) + ", " +
                    std::to_string(profile.longitude_deg.size()) + ", " +
                    std::to_string(profile.refractivity_n.size()) + ", " +
                    std::to_string(profile.dry_pressure_pa.size()) + ")");
  }
  profile.superrefraction_height_m = superrefraction(*group, file);
  const std::string receiver = attr_string(opened, "receiver").value_or("rx");
  const std::string transmitter = attr_string(opened, "transmitter").value_or("tx");
  profile.station = sl_obs::table::safe_station_id(receiver + "-" + transmitter);
  profile.levels = n;
  return profile;
}

}  // namespace

Result<Profile> read_profile(const std::filesystem::path& path) {
  auto opened = dataloft::File::open(path);
  if (!opened) return s3::fail(opened.error().message());
  return profile_of(sl_nexrad::text::path_text(path), *opened,
                    [&] { return dataloft::open_hdf5_file(path); });
}

Result<Profile> read_profile_bytes(std::string_view file, std::string_view bytes) {
  const std::string name(file);
  auto opened = dataloft::File::from_bytes(bytes, dataloft::path_reader_options());
  if (!opened) return s3::fail(name + ": " + opened.error().message());
  // The post_Abel group through the open file's own HDF5 handle, which holds
  // the data already, instead of a third copy of the bytes; without one
  // (classic data) an open of the bytes tells why, in the words of a
  // refused open by path.
  return profile_of(name, *opened, [&] {
    return opened->hdf5() ? dataloft::open_hdf5_file(*opened) : dataloft::open_hdf5_image(bytes);
  });
}

}  // namespace sl_gnssro
