/*
 * Turns table rows into CSV lines and prepares the values that go into them. Longitudes are
 * wrapped as a line is written, while the station id and revision helpers return cleaned strings
 * for the caller to store. Provenance is built up by copying and then stamped onto a row.
 */
#include <cmath>

#include "sl_nexrad/text.hpp"
#include "sl_obs/table.hpp"

namespace sl_obs::table {

namespace text = sl_nexrad::text;

// Maps into [-180, 180): 190 gives fmod 10, then -170; -190 gives fmod -10, raised to 350, then
// 170.
double wrap_longitude(double longitude) {
  double x = std::fmod(longitude + 180.0, 360.0);
  if (x < 0) x += 360.0;
  double y = x - 180.0;
  // A tiny negative x plus 360 can round to exactly 360, making y 180; this folds it to -180.
  if (!(y < 180.0)) y -= 360.0;
  // fmod of an infinity is NaN, and NaN stays NaN through the steps above.
  return y;
}

std::string stamp(std::optional<Instant> t) {
  return t ? sl_nexrad::s3::format_utc(*t, "Z") : std::string();
}

std::string trim_float(double value) { return text::shortest(value); }

// Keeps at most 12 UTF-8 characters, not bytes: the inner loop takes continuation bytes (10xxxxxx)
// along with their lead byte, so the cut never splits a character.
std::string revision_of(std::string_view s) {
  std::size_t chars = 0, i = 0;
  while (i < s.size() && chars < 12) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(s.substr(0, i));
}

std::string safe_station_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto b = static_cast<unsigned char>(id[i]);
    // The C1 controls U+0080-U+009F (UTF-8 C2 80 to C2 9F) are control
    // characters too; U+0085 ends a line for some readers.
    const bool c1 = b == 0xC2 && i + 1 < id.size() &&
                    static_cast<unsigned char>(id[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(id[i + 1]) <= 0x9F;
    // Skips the second byte, so the pair becomes a single underscore.
    if (c1) ++i;
    out += (b == ',' || b == '"' || b < 0x20 || b == 0x7F || c1) ? '_' : id[i];
  }
  return out;
}

// detail::LineRenderer writes the same lines faster; the two must agree byte
// for byte.
void TableRow::append_csv_line(std::string& out) const {
  // An absent time still writes its comma, which keeps later columns in place.
  auto time_field = [&out](const std::optional<Instant>& t) {
    if (t) sl_nexrad::s3::append_utc(out, *t, "Z");
    out += ',';
  };
  // Text fields are appended unquoted, so a comma or line break inside one would shift the
  // columns.
  out += source;
  out += ',';
  out += station_id;
  out += ',';
  text::append_fixed(out, latitude_deg, 5);
  out += ',';
  text::append_fixed(out, wrap_longitude(longitude_deg), 5);
  out += ',';
  text::append_fixed(out, elevation_m, 1);
  out += ',';
  if (level_pa) text::append_fixed(out, *level_pa, 1);
  out += ',';
  time_field(valid_time);
  out += variable;
  out += ',';
  text::append_shortest(out, value);
  out += ',';
  text::append_shortest(out, error);
  out += ',';
  out += measurement;
  out += ',';
  time_field(nominal_time);
  time_field(published_time);
  time_field(received_time);
  out += revision;
  out += '\n';
}

std::string TableRow::csv_line() const {
  std::string out;
  append_csv_line(out);
  // Drops the newline that append_csv_line always ends with, so the string is never empty here.
  out.pop_back();
  return out;
}

std::string CollectingSink::text() const {
  std::string out(kHeader);
  out += '\n';
  for (const TableRow& row : rows) row.append_csv_line(out);
  return out;
}

RowProvenance RowProvenance::nominal(Instant t) const {
  RowProvenance out = *this;
  out.nominal_time = t;
  return out;
}

RowProvenance RowProvenance::measuring(std::string_view word) const {
  RowProvenance out = *this;
  out.measurement = word;
  return out;
}

// Replaces all five fields whatever the row held before; the rest of the row is untouched.
void RowProvenance::apply_to(TableRow& row) const {
  row.revision = revision;
  row.measurement = measurement;
  row.nominal_time = nominal_time;
  row.published_time = published_time;
  row.received_time = received_time;
}

}  // namespace sl_obs::table
