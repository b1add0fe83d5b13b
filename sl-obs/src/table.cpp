#include "sl_obs/table.hpp"

#include <cmath>
#include <system_error>

#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_obs/files.hpp"
#include "sl_store/error.hpp"

namespace sl_obs::table {

namespace text = sl_nexrad::text;
using sl_nexrad::s3::fail;

double wrap_longitude(double longitude) {
  double x = std::fmod(longitude + 180.0, 360.0);
  if (x < 0) x += 360.0;
  double y = x - 180.0;
  if (!(y < 180.0)) y -= 360.0;
  // fmod of an infinity is NaN, and NaN stays NaN through the steps above.
  return y;
}

std::string stamp(std::optional<Instant> t) {
  return t ? sl_nexrad::s3::format_utc(*t, "Z") : std::string();
}

std::string trim_float(double value) { return text::shortest(value); }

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
  std::string out(id);
  for (char& c : out) {
    unsigned char b = static_cast<unsigned char>(c);
    if (c == ',' || c == '"' || b < 0x20 || b == 0x7F) c = '_';
  }
  return out;
}

void TableRow::append_csv_line(std::string& out) const {
  auto time_field = [&out](const std::optional<Instant>& t) {
    if (t) sl_nexrad::s3::append_utc(out, *t, "Z");
    out += ',';
  };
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
  out.pop_back();
  return out;
}

void TableWriter::push(TableRow row, VariableCounts& counts) {
  ++counts[row.variable];
  rows.push_back(std::move(row));
}

std::string TableWriter::text() const {
  std::string out;
  out.reserve(rows.size() * 96 + 64);
  out += kHeader;
  out += '\n';
  for (const TableRow& row : rows) row.append_csv_line(out);
  return out;
}

Result<WrittenTable> TableWriter::write(const std::filesystem::path& path) const {
  std::string body = text();
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return fail("cannot create " + text::path_text(parent) + ": " +
                  sl_store::error::os_error_text(ec.value()));
    }
  }
  if (auto written = write_file(path, body); !written) {
    return fail("cannot write " + text::path_text(path) + ": " +
                sl_store::error::os_error_text(written.error()));
  }
  return WrittenTable{sl_nexrad::s3::hex_sha256(body), rows.size(), body.size()};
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

void RowProvenance::apply_to(TableRow& row) const {
  row.revision = revision;
  row.measurement = measurement;
  row.nominal_time = nominal_time;
  row.published_time = published_time;
  row.received_time = received_time;
}

}  // namespace sl_obs::table
