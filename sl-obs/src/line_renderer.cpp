#include "sl_obs/detail/line_renderer.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>

#include "sl_nexrad/text.hpp"
#include "sl_obs/table.hpp"

namespace sl_obs::table::detail {

namespace text = sl_nexrad::text;

namespace {

std::uint64_t bits_of(double v) {
  std::uint64_t out = 0;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

std::int64_t whole_second(Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

char* put_text(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

void append_time_field(std::string& out, const std::optional<Instant>& t) {
  out += ',';
  if (t) sl_nexrad::s3::append_utc(out, *t, "Z");
}

}  // namespace

// Writes `value` with `decimals` (0 to 5) decimals exactly as
// text::append_fixed does, without the general algorithm below 1e13: the
// double is m * 2^-s exactly (m below 2^53), so m * 10^decimals fits in
// 128 bits and dropping its s low bits, rounding half to even on what they
// hold, gives the exact value rounded to the decimals, as to_chars rounds
// it. The sign follows the sign bit, as there.
char* put_fixed(char* p, double value, int decimals) {
  constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000};
  if (!(std::fabs(value) < 1e13)) {  // NaN and the infinities too
    std::string general;
    text::append_fixed(general, value, decimals);
    return put_text(p, general);
  }
  const std::uint64_t bits = bits_of(value);
  const int biased = static_cast<int>(bits >> 52 & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased != 0) mantissa |= std::uint64_t{1} << 52;
  const int shift = 1075 - std::max(biased, 1);  // at least 9 below 1e13
  std::uint64_t scaled = 0;
  // Past 70 bits the product lies below half of the unit dropped: it is 0.
  if (shift <= 70) {
    using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(mantissa) * kPowers[decimals];
    scaled = static_cast<std::uint64_t>(product >> shift);
    const Wide rest = product & ((Wide{1} << shift) - 1);
    const Wide half = Wide{1} << (shift - 1);
    if (rest > half || (rest == half && (scaled & 1) != 0)) ++scaled;
  }
  if (std::signbit(value)) *p++ = '-';
  const std::uint64_t power = kPowers[decimals];
  p = std::to_chars(p, p + 20, scaled / power).ptr;
  if (decimals == 0) return p;
  *p++ = '.';
  std::uint64_t fraction = scaled % power;
  for (int i = decimals - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return p + decimals;
}

// Writes the shortest round-trip text of `value` (text::append_shortest)
// without the general algorithm for the values tables mostly hold: a
// magnitude below 1e9 with at most four decimals. For such a value the
// digit string m / 10^k with the fewest decimals k that reads back as the
// value (the division of two exact doubles is correctly rounded, as reading
// the text is) is the shortest one, and no other string of k decimals
// reads back as it (doubles below 1e9 lie closer together than 1e-4).
// A value that reads back from m / 10^k lies within 1.2e-7 (its unit in the
// last place) of it, so its 1e4 multiple lies within 0.003 of an integer:
// one further from every integer has more decimals and is left to the
// general algorithm at once.
char* put_value(char* p, double value) {
  constexpr double kScales[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
  if (!std::isfinite(value)) {
    std::string word;
    text::append_shortest(word, value);
    return put_text(p, word);
  }
  const double magnitude = std::fabs(value);
  const double fourth = magnitude * 1e4;
  if (magnitude < 1e9 && magnitude != 0 && std::fabs(fourth - std::nearbyint(fourth)) < 0.01) {
    for (int k = 0; k < 5; ++k) {
      const double scaled = std::nearbyint(magnitude * kScales[k]);
      if (scaled / kScales[k] != magnitude) continue;
      char digits[24];
      char* end =
          std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(scaled)).ptr;
      const auto count = static_cast<int>(end - digits);
      if (std::signbit(value)) *p++ = '-';
      if (k == 0) return put_text(p, {digits, end});
      if (count <= k) {
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', static_cast<std::size_t>(k - count));
        return put_text(p + (k - count), {digits, end});
      }
      p = put_text(p, {digits, end - k});
      *p++ = '.';
      return put_text(p, {end - k, end});
    }
  }
  // The general algorithm, as text::append_shortest calls it.
  return std::to_chars(p, p + kNumberRoom, value, std::chars_format::fixed).ptr;
}

namespace {

void append_fixed_fast(std::string& out, double value, int decimals) {
  char digits[kNumberRoom];
  out.append(digits, put_fixed(digits, value, decimals));
}

}  // namespace

void LineRenderer::refresh(const TableRow& row) {
  const std::uint64_t lat = bits_of(row.latitude_deg);
  const std::uint64_t lon = bits_of(row.longitude_deg);
  if (!leading_ || leading_->latitude != lat || leading_->longitude != lon ||
      leading_->source != row.source || leading_->station_id != row.station_id) {
    // Assigned over, so that the kept texts reuse their storage.
    if (!leading_) leading_ = Leading{};
    leading_->source = row.source;
    leading_->station_id = row.station_id;
    leading_->latitude = lat;
    leading_->longitude = lon;
    leading_text_.clear();
    leading_text_ += row.source;
    leading_text_ += ',';
    leading_text_ += row.station_id;
    leading_text_ += ',';
    append_fixed_fast(leading_text_, row.latitude_deg, 5);
    leading_text_ += ',';
    append_fixed_fast(leading_text_, wrap_longitude(row.longitude_deg), 5);
    leading_text_ += ',';
  }
  Place place{bits_of(row.elevation_m),
              row.level_pa ? std::optional<std::uint64_t>(bits_of(*row.level_pa)) : std::nullopt};
  if (!place_ || *place_ != place) {
    place_ = place;
    place_text_.clear();
    append_fixed_fast(place_text_, row.elevation_m, 1);
    place_text_ += ',';
    if (row.level_pa) append_fixed_fast(place_text_, *row.level_pa, 1);
    place_text_ += ',';
  }
  const std::int64_t second = whole_second(row.valid_time);
  if (valid_second_ != second) {
    valid_second_ = second;
    valid_text_.clear();
    sl_nexrad::s3::append_utc(valid_text_, row.valid_time, "Z,");
  }
  // The measurement word is written with each line: rows of one report
  // change it from variable to variable while the times stay.
  if (!trailing_ || trailing_->nominal_time != row.nominal_time ||
      trailing_->published_time != row.published_time ||
      trailing_->received_time != row.received_time || trailing_->revision != row.revision) {
    trailing_ = Trailing{row.nominal_time, row.published_time, row.received_time, row.revision};
    trailing_text_.clear();
    append_time_field(trailing_text_, row.nominal_time);
    append_time_field(trailing_text_, row.published_time);
    append_time_field(trailing_text_, row.received_time);
    trailing_text_ += ',';
    trailing_text_ += row.revision;
    trailing_text_ += '\n';
  }
}

// The lines must be the very bytes TableRow::append_csv_line writes.
void LineRenderer::append(std::string& out, const TableRow& row) {
  refresh(row);
  // The line is written in place into room for its longest form, which the
  // buffers the writer fills keep free, then cut to its length.
  const std::size_t start = out.size();
  const std::size_t room = leading_text_.size() + place_text_.size() + valid_text_.size() +
                           row.variable.size() + row.measurement.size() + trailing_text_.size() +
                           2 * kNumberRoom + 3;
  out.resize_and_overwrite(start + room, [&](char* data, std::size_t) {
    char* p = put_text(data + start, leading_text_);
    p = put_text(p, place_text_);
    p = put_text(p, valid_text_);
    p = put_text(p, row.variable);
    *p++ = ',';
    p = put_value(p, row.value);
    *p++ = ',';
    p = put_value(p, row.error);
    *p++ = ',';
    p = put_text(p, row.measurement);
    p = put_text(p, trailing_text_);
    return static_cast<std::size_t>(p - data);
  });
}

}  // namespace sl_obs::table::detail
