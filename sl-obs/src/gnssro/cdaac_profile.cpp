/*
 * Turns one occultation file held in memory into a profile in SI units. The member name is tested
 * first, then the file's quality flag, the five level arrays and the calendar attributes, and the
 * first failure decides which outcome is returned. The arrays must agree in length, since later
 * code uses one index for all of them. The station identifier comes from the file stamp or,
 * without one, from the member name.
 */
#include "sl_obs/gnssro/cdaac_profile.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "dataloft/limits.hpp"
#include "dataloft/variable.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/table.hpp"
#include "sl_store/child.hpp"

namespace sl_gnssro {

namespace s3 = sl_nexrad::s3;
using namespace std::chrono;

namespace {

constexpr std::string_view kPrefix = "atmPrf_";
// Compared with the number as stored, so a stored -999 counts as missing.
constexpr double kFillAtOrBelow = -998;

std::string_view base_name(std::string_view member) {
  const std::size_t slash = member.rfind('/');
  return slash == std::string_view::npos ? member : member.substr(slash + 1);
}

Unreadable unreadable(std::string message) {
  return Unreadable{s3::boxed_error(std::move(message))};
}

// A finite number floored into 64 bits, saturating at either end.
std::int64_t floor_saturated(double v) {
  const double f = std::floor(v);
  // The largest 64-bit integer has no exact double, and this literal is really 2^63, one above it.
  // Casting a value that large would be undefined, so it is caught with >=.
  if (f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// Holds the attributes in full width, so that error messages show what the file states and not the
// shortened values that are checked.
struct Calendar {
  std::int64_t year, month, day, hour, minute;
};

// The date check looks at the low 32 bits of each value, as a 32-bit date
// type would hold them.
std::optional<sys_days> calendar_day(const Calendar& c) {
  // A month of 4294967297, for example, is checked as month 1.
  const auto y = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.year));
  const auto m = static_cast<std::uint32_t>(c.month);
  const auto d = static_cast<std::uint32_t>(c.day);
  // Must come before the chrono types are built: month and day hold small numbers, and a value
  // above 255 would not be kept as given.
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  if (static_cast<std::uint32_t>(c.hour) > 23 || static_cast<std::uint32_t>(c.minute) > 59) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{m}, day{d}};
  // Catches days the month does not have, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// The start time plus the offset, when it lies within years 1678-2261.
std::optional<s3::Instant> start_time(const Calendar& c, sys_days day, double offset_ms) {
  // Takes the year from the checked day, so it is the value that passed and not the raw 64-bit
  // attribute.
  const int y = static_cast<int>(year_month_day{day}.year());
  auto base = s3::civil_utc(y, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day),
                            static_cast<unsigned>(c.hour), static_cast<unsigned>(c.minute));
  if (!base) return std::nullopt;
  // The bounds are worked out once, in milliseconds. The 999 added to the upper one lets the whole
  // last second of 2261 pass.
  static const double lo = static_cast<double>(
      duration_cast<milliseconds>(s3::civil_utc(1678, 1, 1)->time_since_epoch()).count());
  static const double hi =
      static_cast<double>(
          duration_cast<milliseconds>(s3::civil_utc(2261, 12, 31, 23, 59, 59)->time_since_epoch())
              .count()) +
      999;
  const double base_ms =
      static_cast<double>(duration_cast<milliseconds>(base->time_since_epoch()).count());
  // A second of 59.9996 is 59999.6 ms, rounds to 60000 and so carries into the next minute.
  const double ms = std::round(offset_ms);  // halves away from zero
  // Compared as doubles before the cast below, so an offset too large for an integer, or an
  // infinite one, is refused here.
  if (!(base_ms + ms >= lo && base_ms + ms <= hi)) return std::nullopt;
  return *base + milliseconds(static_cast<std::int64_t>(ms));
}

// Converted in place: a member at the level cap holds its arrays once, not
// twice (measured: 25,000,000 levels peaked at 2,020 MiB of address space
// in its child with a copy, within 2 GiB).
std::vector<double> converted(std::vector<double> stored, double scale) {
  // The fill test has to see the value before scaling: a stored altitude of -1 becomes -1000 with
  // scale 1000 and would then look like fill.
  for (double& v : stored) v = !std::isfinite(v) || v <= kFillAtOrBelow ? std::nan("") : v * scale;
  return stored;
}

}  // namespace

std::optional<double> attr_f64(const dataloft::File& file, std::string_view name) {
  std::optional<dataloft::Attribute> attribute = file.attribute(name);
  if (!attribute) return std::nullopt;
  return attribute->value.as_f64();
}

// A stamp of "C001.2020.001.00.01.G05" gives "C001-G05": the text before the first dot and the
// text after the last. From a member name the stamp is what stands between the prefix and the next
// underscore. A stamp without a dot is taken whole as the receiver, with "tx" as the transmitter.
std::string cdaac_station_id(std::string_view member,
                             const std::optional<std::string>& file_stamp) {
  const std::string_view base = base_name(member);
  std::string stamp;
  // A stamp in the file wins over the name, even when it is empty.
  if (file_stamp) {
    stamp = *file_stamp;
  } else if (base.starts_with(kPrefix)) {
    const std::string_view rest = base.substr(kPrefix.size());
    stamp = std::string(rest.substr(0, rest.find('_')));
  }
  const std::size_t first_dot = stamp.find('.');
  const std::string receiver = stamp.substr(0, first_dot);
  const std::size_t last_dot = stamp.rfind('.');
  const std::string transmitter = last_dot == std::string::npos ? "tx" : stamp.substr(last_dot + 1);
  return receiver + "-" + transmitter;
}

namespace {

// What a variable's checked dimensions hold as doubles earns a contained
// reader its room before the read (one over the caps is refused by the
// read itself).
void state_variable(const dataloft::File& file, std::string_view name) {
  const std::optional<dataloft::Variable> variable = file.variable(name);
  // Nothing is stated for a variable that is absent; the read that follows reports it.
  if (!variable) return;
  std::vector<std::uint64_t> shape;
  for (const dataloft::Dimension& d : variable->dimensions) shape.push_back(d.len);
  if (auto count = dataloft::checked_array_elements(name, shape)) {
    // States eight bytes for each element, so 1,000 levels ask for 8,000 bytes.
    sl_store::child::stated(*count * sizeof(double));
  }
}

}  // namespace

CdaacOutcome read_cdaac_profile(std::string_view name, std::string_view bytes) {
  if (!is_profile_member(name)) return NotAProfile{};
  const std::string member = sl_nexrad::text::lossy_utf8(name);
  auto file = dataloft::File::from_bytes(bytes);
  if (!file) return unreadable(member + ": not a NetCDF file (" + file.error().message() + ")");

  // A file without the flag is accepted; one with it must say "0" once trimmed. The test comes
  // before the arrays are read, so a flagged profile is reported as flagged even if its arrays are
  // unusable.
  if (std::optional<std::string> bad = attr_string(*file, "bad")) {
    const std::string flag(sl_nexrad::text::trim(*bad));
    if (flag != "0") return BadFlag{flag};
  }

  struct Variable {
    std::string_view name;
    std::vector<double> values;
  };
  // The order matters, because the arrays are picked by position when the profile is filled in
  // below.
  Variable vars[] = {{"MSL_alt", {}}, {"Lat", {}}, {"Lon", {}}, {"Ref", {}}, {"Pres", {}}};
  for (Variable& v : vars) {
    // Has to precede the read, which is what needs the room.
    state_variable(*file, v.name);
    auto values = file->read_f64(v.name);
    if (!values) {
      return unreadable(member + ": " + std::string(v.name) + " is unreadable (" +
                        values.error().message() +
                        "); the atmPrf layout this reader knows is MSL_alt, Lat, Lon, Ref and "
                        "Pres on the MSL_alt dimension");
    }
    v.values = std::move(*values);
  }
  // Taken before the arrays are moved out, and used as the level count at the end.
  const std::size_t n = vars[0].values.size();
  bool agree = true;
  for (const Variable& v : vars) agree = agree && v.values.size() == n;
  if (!agree) {
    return unreadable(member + ": the profile arrays disagree on length (" + std::to_string(n) +
                      ", " + std::to_string(vars[1].values.size()) + ", " +
                      std::to_string(vars[2].values.size()) + ", " +
                      std::to_string(vars[3].values.size()) + ", " +
                      std::to_string(vars[4].values.size()) + ")");
  }

  std::int64_t fields[5] = {};
  const char* names[5] = {"year", "month", "day", "hour", "minute"};
  for (int i = 0; i < 5; ++i) {
    std::optional<double> v = attr_f64(*file, names[i]);
    if (!v || !std::isfinite(*v)) {
      return unreadable(member + ": the " + names[i] +
                        " attribute is missing; the occultation has no start time");
    }
    // A fraction is dropped downwards, so an hour of 12.7 counts as 12.
    fields[i] = floor_saturated(*v);
  }
  const Calendar cal{fields[0], fields[1], fields[2], fields[3], fields[4]};
  std::optional<double> second = attr_f64(*file, "second");
  // Unlike the other five, the second may be missing and then counts as 0. Its fraction is kept to
  // the millisecond.
  const double offset_ms = second && std::isfinite(*second) ? *second * 1000.0 : 0.0;
  const std::optional<sys_days> day = calendar_day(cal);
  if (!day) {
    return unreadable(member + ": the calendar attributes " + std::to_string(cal.year) + "-" +
                      std::to_string(cal.month) + "-" + std::to_string(cal.day) + " " +
                      std::to_string(cal.hour) + ":" + std::to_string(cal.minute) +
                      " are not a date");
  }
  std::optional<s3::Instant> time = start_time(cal, *day, offset_ms);
  if (!time) {
    return unreadable(member + ": the start time " + std::to_string(cal.year) + "-" +
                      std::to_string(cal.month) + "-" + std::to_string(cal.day) + " " +
                      std::to_string(cal.hour) + ":" + std::to_string(cal.minute) +
                      " and its second lie outside the years 1678-2261");
  }

  Profile p;
  p.time = *time;
  // Uses the name as given, not the repaired copy made for messages.
  p.station =
      sl_obs::table::safe_station_id(cdaac_station_id(name, attr_string(*file, "fileStamp")));
  // Moving the arrays lets the conversion reuse their storage. The scale turns kilometres into
  // metres, so 12.5 becomes 12500.
  p.altitude_m = converted(std::move(vars[0].values), 1000);
  p.latitude_deg = converted(std::move(vars[1].values), 1);
  p.longitude_deg = converted(std::move(vars[2].values), 1);
  p.refractivity_n = converted(std::move(vars[3].values), 1);
  // From hectopascals to pascals: 1013.25 becomes 101325.
  p.dry_pressure_pa = converted(std::move(vars[4].values), 100);
  p.levels = n;
  return p;
}

}  // namespace sl_gnssro
