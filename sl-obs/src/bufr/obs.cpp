/*
 * Turns decoded BUFR messages into observation table rows. The descriptor list of a message picks
 * one kind for all its subsets, and append_rows then hands each subset to the surface or the
 * sounding converter, or tallies it under its template when no kind fits. The lookup helpers read
 * single values, the station identifier, the time and the position out of a subset's flat item
 * list. Rows leave through Emit::push, which counts them and stamps provenance. Counters and rows
 * belong to the caller and are only added to, so a message can be converted in several ranges of
 * subsets.
 */
#include "sl_obs/bufr/obs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "sl_nexrad/time.hpp"

namespace sl_obs::bufr_obs {

namespace {

/// The text value of the first item carrying `d`, when it holds one.
const bufr::SharedText* first_text(Items items, std::uint32_t d) {
  // The first item carrying the descriptor decides: if it holds no text the result is null, even
  // when a later one does. The pointer refers into the item, so it must not outlive the items.
  for (const Item& item : items) {
    if (item.descriptor != d) continue;
    const auto* text = std::get_if<bufr::Text>(&item.value);
    return text ? &text->value : nullptr;
  }
  return nullptr;
}

/// A number as an unsigned integer: the fraction dropped, negative and NaN
/// values 0, saturating at the top.
std::uint64_t whole_unsigned(double v) {
  // Written as a negated test so that NaN, which fails every comparison, also ends here.
  if (!(v > 0)) return 0;
  // The bound is 2^64, which a double holds exactly. Casting a value that large would be undefined
  // behaviour, so it is caught before the cast.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// NaN and negative values become 0 through whole_unsigned; values too large for 32 bits saturate.
std::uint32_t whole_u32(double v) {
  std::uint64_t w = whole_unsigned(v);
  return w > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(w);
}

// Truncates toward zero, so -3.7 gives -3. NaN gives 0 and values past either end saturate, which
// keeps the cast defined.
std::int32_t whole_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Pads with leading zeros but never cuts: 7 at width 3 gives "007", while 1234 at width 3 stays
// "1234".
std::string padded(std::uint64_t v, std::size_t width) {
  std::string s = std::to_string(v);
  return s.size() < width ? std::string(width - s.size(), '0') + s : s;
}

// Joins the descriptors as six-digit numbers in message order, so 1001 and 307080 give
// "001001,307080". The integers have lost their leading zeros, and padding restores them. An empty
// list gives an empty key.
std::string template_key(std::span<const std::uint32_t> descriptors) {
  std::string key;
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    if (i > 0) key += ',';
    key += padded(descriptors[i], 6);
  }
  return key;
}

// Both ends are inclusive.
bool in(std::uint32_t d, std::uint32_t lo, std::uint32_t hi) { return d >= lo && d <= hi; }

std::optional<Kind> kind_by_range(std::uint32_t d) {
  if (in(d, 307079, 307086) || in(d, 307089, 307096) || in(d, 307101, 307103)) return Kind::Synop;
  if (in(d, 308009, 308013)) return Kind::Ship;
  if (in(d, 309050, 309057)) return Kind::Temp;
  return std::nullopt;
}

// Report times are kept to years whose instants, with a sounding's ten
// hours of level offsets and its nominal hour, stay inside what an Instant
// (nanoseconds since 1970 in 64 bits) can hold.
constexpr int kFirstYear = 1678;
// Nanoseconds in a signed 64-bit count run from September 1677 to April 2262, so these are the
// outermost years that fit whole.
constexpr int kLastYear = 2261;

}  // namespace

// Stops at the first item with this descriptor, even when that item has no number. A missing first
// value therefore stays missing and is not replaced by a later one; first_number is the variant
// that searches on.
std::optional<double> number_of(Items items, std::uint32_t d) {
  for (const Item& item : items)
    if (item.descriptor == d) return bufr::numeric(item.value);
  return std::nullopt;
}

// Skips items that carry the descriptor without a number, so the result is empty only when none of
// them is numeric.
std::optional<double> first_number(Items items, std::uint32_t d) {
  for (const Item& item : items) {
    if (item.descriptor != d) continue;
    if (auto v = bufr::numeric(item.value)) return v;
  }
  return std::nullopt;
}

Kind Kind::of(const bufr::Message& message) { return of_descriptors(message.descriptors); }

// Two passes, so that a known sequence anywhere in the list outranks loose elements: 12101
// followed by 309052 is Temp, not Synop. Within the first pass the earliest match in list order
// wins.
Kind Kind::of_descriptors(std::span<const std::uint32_t> descriptors) {
  for (std::uint32_t d : descriptors)
    if (auto k = kind_by_range(d)) return *k;
  // Without a known sequence, one of these two elements in the list itself is enough to treat the
  // message as a surface report.
  for (std::uint32_t d : descriptors)
    if (d == 12101 || d == 10004) return Kind::Synop;
  return Kind::Unhandled;
}

std::string_view Kind::text() const {
  switch (value) {
    case Synop:
      return "Synop";
    case Ship:
      return "Ship";
    case Temp:
      return "Temp";
    default:
      return "Unhandled";
  }
}

// Tries the forms in a fixed order and returns the first one present. The four-part form needs all
// its parts: 0, 20000, 0 and "03772" give "0-20000-0-03772".
std::optional<std::string> identifier(Items items) {
  auto series = number_of(items, 1125);
  auto issuer = number_of(items, 1126);
  auto issue = number_of(items, 1127);
  const bufr::SharedText* local = first_text(items, 1128);
  if (series && issuer && issue && local)
    return table::safe_station_id(
        std::to_string(whole_unsigned(*series)) + "-" + std::to_string(whole_unsigned(*issuer)) +
        "-" + std::to_string(whole_unsigned(*issue)) + "-" + std::string(*local));
  // Block 3 and station 772 give "03772". The result holds digits only, so it does not go through
  // safe_station_id as the text forms do.
  auto block = number_of(items, 1001);
  auto station = number_of(items, 1002);
  if (block && station)
    return padded(whole_unsigned(*block), 2) + padded(whole_unsigned(*station), 3);
  // Once this text is present its result is final; the local text below is not tried after it.
  if (const bufr::SharedText* ship = first_text(items, 1011)) return table::safe_station_id(*ship);
  if (local) return table::safe_station_id(*local);
  return std::nullopt;
}

// Year, month, day and hour are required; an absent minute or second counts as 0.
std::optional<Instant> report_time(Items items) {
  auto year = number_of(items, 4001);
  auto month = number_of(items, 4002);
  auto day = number_of(items, 4003);
  auto hour = number_of(items, 4004);
  if (!year || !month || !day || !hour) return std::nullopt;
  std::uint32_t minute = whole_u32(number_of(items, 4005).value_or(0));
  std::uint32_t second = whole_u32(number_of(items, 4006).value_or(0));
  std::int32_t y = whole_i32(*year);
  // Checked before the instant is built, because a year outside this span could overflow it.
  if (y < kFirstYear || y > kLastYear) return std::nullopt;
  std::uint32_t mo = whole_u32(*month), d = whole_u32(*day), h = whole_u32(*hour);
  if (mo > 12 || d > 31) return std::nullopt;
  // A second above 59, such as the 60 of a leap second, is held at 59 so that the report keeps its
  // minute.
  return sl_nexrad::s3::civil_utc(y, mo, d, h, minute, second > 59 ? 59 : second);
}

// Latitude and longitude fall back to their second descriptor independently, so a position may
// combine one of each.
std::optional<Position> position(Items items) {
  auto lat = number_of(items, 5001);
  if (!lat) lat = number_of(items, 5002);
  auto lon = number_of(items, 6001);
  if (!lon) lon = number_of(items, 6002);
  if (!lat || !lon) return std::nullopt;
  // The negated comparisons also refuse NaN. Longitudes in either the -180 to 180 or the 0 to 360
  // convention pass and are returned unchanged, so 350 stays 350.
  if (!(std::fabs(*lat) <= 90) || !(*lon >= -180 && *lon <= 360)) return std::nullopt;
  return Position{*lat, *lon};
}

void add(Counters& into, const Counters& more) {
  into.subsets += more.subsets;
  into.subsets_synop += more.subsets_synop;
  into.subsets_ship += more.subsets_ship;
  into.subsets_temp += more.subsets_temp;
  into.subsets_unhandled_template += more.subsets_unhandled_template;
  into.subsets_without_time += more.subsets_without_time;
  into.subsets_without_position += more.subsets_without_position;
  into.subsets_without_identifier += more.subsets_without_identifier;
  into.values_out_of_range += more.values_out_of_range;
  into.values_dewpoint_above_temperature += more.values_dewpoint_above_temperature;
  into.values_wind_variable_direction += more.values_wind_variable_direction;
  into.winds_at_other_sensor_heights += more.winds_at_other_sensor_heights;
  into.pressures_reduced_only += more.pressures_reduced_only;
  into.sounding_levels += more.sounding_levels;
  into.sounding_levels_without_pressure += more.sounding_levels_without_pressure;
  into.sounding_levels_at_nominal_time += more.sounding_levels_at_nominal_time;
  into.sounding_heights_isa_stamped += more.sounding_heights_isa_stamped;
  // Maps merge by key; a key not yet in the target starts at zero.
  for (const auto& [key, n] : more.rows_by_variable) into.rows_by_variable[key] += n;
  for (const auto& [key, n] : more.unhandled_templates) into.unhandled_templates[key] += n;
}

// Appends one row and counts it under its variable. Values must already be screened, since nothing
// is checked here.
void Emit::push(std::string_view station_id, std::optional<double> level_pa, Instant valid_time,
                std::string_view variable, double latitude_deg, double longitude_deg,
                double elevation_m, double value, double error, std::string_view measurement,
                std::optional<Instant> nominal) {
  count_under(counters.rows_by_variable, variable);
  TableRow row;
  row.source = "wis2";
  row.station_id = station_id;
  row.latitude_deg = latitude_deg;
  row.longitude_deg = longitude_deg;
  row.elevation_m = elevation_m;
  row.level_pa = level_pa;
  row.valid_time = valid_time;
  row.variable = variable;
  row.value = value;
  row.error = error;
  row.measurement = measurement;
  // A nominal time given by the caller, as for soundings, wins over the one in the provenance.
  row.nominal_time = nominal ? nominal : provenance.nominal_time;
  row.published_time = provenance.published_time;
  row.received_time = provenance.received_time;
  row.revision = provenance.revision;
  rows.push_back(std::move(row));
}

// Converts the half-open range [first, last) of subsets. The end is clamped to the number of
// subsets and an empty range changes nothing, so adjoining ranges together give the same rows as
// one full call.
void append_rows(const bufr::Message& message, std::size_t first, std::size_t last,
                 const RowProvenance& provenance, Counters& counters, std::vector<TableRow>& rows) {
  last = std::min(last, message.subsets.size());
  if (first >= last) return;
  // Descriptors belong to the message, not to a subset, so the kind is worked out once.
  Kind kind = Kind::of(message);
  for (std::size_t i = first; i < last; ++i) {
    const std::vector<Item>& subset = message.subsets[i];
    counters.subsets += 1;
    // Each subset adds to exactly one kind counter beside the total, even if its converter then
    // yields no rows.
    switch (kind.value) {
      case Kind::Synop:
        counters.subsets_synop += 1;
        surface_rows(subset, false, provenance, counters, rows);
        break;
      case Kind::Ship:
        counters.subsets_ship += 1;
        surface_rows(subset, true, provenance, counters, rows);
        break;
      case Kind::Temp:
        counters.subsets_temp += 1;
        sounding_rows(subset, provenance, counters, rows);
        break;
      case Kind::Unhandled:
        counters.subsets_unhandled_template += 1;
        // Counts subsets, not messages: a message with 40 unhandled subsets adds 40 under its key.
        counters.unhandled_templates[template_key(message.descriptors)] += 1;
        break;
    }
  }
}

// The counters are added to, not reset, so one set can gather totals over many messages.
std::vector<TableRow> rows_of(const bufr::Message& message, const RowProvenance& provenance,
                              Counters& counters) {
  std::vector<TableRow> rows;
  append_rows(message, 0, message.subsets.size(), provenance, counters, rows);
  return rows;
}

}  // namespace sl_obs::bufr_obs
