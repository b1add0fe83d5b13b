#include "sl_obs/igra2/station_file.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <limits>

#include "sl_nexrad/text.hpp"
#include "sl_obs/table.hpp"

namespace sl_obs::igra2 {

namespace text = sl_nexrad::text;
using namespace std::chrono;

namespace {

constexpr std::size_t kHeaderBytes = 71;
constexpr std::size_t kDataBytes = 51;

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// White space trimmed at both ends; the common ASCII case without decoding.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  bool wide_edge = !s.empty() && ((s.front() & 0x80) != 0 || (s.back() & 0x80) != 0);
  return wide_edge ? text::trim(s) : s;
}

bool char_boundary(std::string_view line, std::size_t at) {
  return at == 0 || at >= line.size() || (static_cast<unsigned char>(line[at]) & 0xC0) != 0x80;
}

// The trimmed field of the 1-based byte columns [first, last], or nothing
// when either end would cut a multi-byte character. The line must hold it.
std::optional<std::string_view> field(std::string_view line, std::size_t first, std::size_t last) {
  std::size_t from = first - 1, to = last;
  if (!char_boundary(line, from) || !char_boundary(line, to)) return std::nullopt;
  return trimmed(line.substr(from, to - from));
}

bool ascii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// What ascii_int gives for a field that reads as no value.
constexpr std::int64_t kNoValue = std::numeric_limits<std::int64_t>::min();

// An integer field of ASCII bytes read as igra_int reads it, without
// decoding; short enough (at most 18 bytes) that no value can overflow, so
// kNoValue stands for none (a plain integer, which is cheaper to hand back
// than an optional).
std::int64_t ascii_int(std::string_view s) {
  assert(s.size() <= 18);
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (negative || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return kNoValue;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kNoValue;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  return v == -9999 || v == -8888 ? kNoValue : v;
}

// The fields of the fixed columns are a few ASCII bytes nearly always: those
// are read in place, anything else through the general trim and parse. The
// value is stored straight into its place (an optional handed back by value
// costs a stall when only its flag was written).
void read_int(std::string_view line, std::size_t first, std::size_t last,
              std::optional<std::int64_t>& into) {
  std::string_view raw = line.substr(first - 1, last - first + 1);
  if (ascii(raw) && char_boundary(line, last)) {
    std::int64_t v = ascii_int(raw);
    if (v == kNoValue) {
      into.reset();
    } else {
      into = v;
    }
    return;
  }
  auto f = field(line, first, last);
  into = f ? igra_int(*f) : std::nullopt;
}

std::optional<std::int64_t> int_field(std::string_view line, std::size_t first, std::size_t last) {
  std::optional<std::int64_t> v;
  read_int(line, first, last, v);
  return v;
}

std::optional<std::uint64_t> unsigned_field(std::string_view line, std::size_t first,
                                            std::size_t last, std::uint64_t max) {
  auto f = field(line, first, last);
  if (!f) return std::nullopt;
  auto v = text::parse_unsigned(*f, max);
  return v ? std::optional(*v) : std::nullopt;
}

// A one-byte field reads as a number only when it is a digit that ends on a
// character boundary: a blank trims to nothing, and no other single byte
// reads as an unsigned number.
std::uint8_t type_digit(std::string_view line, std::size_t column) {
  char c = line[column - 1];
  bool digit = c >= '0' && c <= '9' && char_boundary(line, column);
  return digit ? static_cast<std::uint8_t>(c - '0') : std::uint8_t{9};
}

void read_level(std::string_view line, Level& l) {
  l.lvltyp1 = type_digit(line, 1);
  l.lvltyp2 = type_digit(line, 2);
  read_int(line, 4, 8, l.etime);
  read_int(line, 10, 15, l.press);
  read_int(line, 17, 21, l.gph);
  read_int(line, 23, 27, l.temp);
  read_int(line, 35, 39, l.dpdp);
  read_int(line, 41, 45, l.wdir);
  read_int(line, 47, 51, l.wspd);
}

// Two bytes written as an unsigned number: two digits, or "+" and a digit.
std::optional<unsigned> two_digits(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() != 2 || !digit(s[1])) return std::nullopt;
  if (s[0] == '+') return static_cast<unsigned>(s[1] - '0');
  if (!digit(s[0])) return std::nullopt;
  return static_cast<unsigned>((s[0] - '0') * 10 + (s[1] - '0'));
}

// The release as HHMM on the nominal date, moved by a day when that puts it
// more than 12 hours from the nominal time.
std::optional<Instant> release_time_of(std::string_view release, Instant nominal) {
  if (release.size() != 4) return std::nullopt;
  auto hh = two_digits(release.substr(0, 2));
  auto mm = two_digits(release.substr(2, 2));
  if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
  Instant candidate = floor<days>(nominal) + hours{*hh} + minutes{*mm};
  if (candidate - nominal > hours{12}) return candidate - days{1};
  if (nominal - candidate > hours{12}) return candidate + days{1};
  return candidate;
}

// The header's date and hour as read; hour 99 stands for "no nominal hour".
struct HeaderDate {
  std::string_view id;
  std::int64_t year = 0;
  std::uint64_t month = 0, day = 0, hour = 0;
};

std::optional<HeaderDate> read_header_date(std::string_view line) {
  auto id = field(line, 2, 12);
  auto year_text = field(line, 14, 17);
  if (!id || !year_text) return std::nullopt;
  auto year = text::parse_signed(*year_text, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max());
  auto month = unsigned_field(line, 19, 20, std::numeric_limits<std::uint32_t>::max());
  auto day = unsigned_field(line, 22, 23, std::numeric_limits<std::uint32_t>::max());
  auto hour = unsigned_field(line, 25, 26, std::numeric_limits<std::uint32_t>::max());
  if (!year || !month || !day || !hour) return std::nullopt;
  return HeaderDate{*id, *year, *month, *day, *hour};
}

// The header's date, when it is one of the calendar and the hour is 0-23.
std::optional<sys_days> date_of(const HeaderDate& h) {
  if (h.month > 12 || h.day > 31 || h.hour > 23) return std::nullopt;
  year_month_day ymd{year{static_cast<int>(h.year)}, month{static_cast<unsigned>(h.month)},
                     day{static_cast<unsigned>(h.day)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// Whether an ascent on this date, its release a day either side and its
// elapsed times included, can be held as an Instant (nanoseconds in 64 bits,
// about 1678 to 2262). A date outside, or within three days of the limits,
// is taken as lying outside the window: no window reaches that far.
bool representable(sys_days date) {
  constexpr days kMargin{3};
  return date >= floor<days>(Instant::min()) + kMargin &&
         date <= floor<days>(Instant::max()) - kMargin;
}

// Cuts the line that starts at `pos` out of `text` and moves `pos` past
// its line feed. A CR directly before the LF goes with it; the text after
// the last LF is one more line and keeps a CR at its end.
std::string_view next_line(std::string_view text, std::size_t& pos) {
  std::size_t lf = text.find('\n', pos);
  if (lf == std::string_view::npos) lf = text.size();
  std::string_view line = text.substr(pos, lf - pos);
  if (lf < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = std::min(lf + 1, text.size());
  return line;
}

// The walk over one file's lines.
class FileWalk {
 public:
  FileWalk(std::string_view text, Instant start, Instant end, Counters& counters)
      : text_(text), start_(start), end_(end), counters_(counters) {}

  // The line at byte `at` of the text; `next` is where the line after it begins.
  void line(std::string_view line, std::size_t at, std::size_t next) {
    if (!line.empty() && line.front() == '#') {
      header(line, at);
      if (current_) lines_from_ = next;
    } else if (current_ && line.size() < kDataBytes) {
      ++counters_.levels_malformed;
    }
  }

  std::vector<HeldSounding> finish() {
    complete(text_.size());
    std::stable_sort(done_.begin(), done_.end(), [](const HeldSounding& a, const HeldSounding& b) {
      return a.sounding.nominal_time < b.sounding.nominal_time;
    });
    return std::move(done_);
  }

 private:
  // The current sounding's data lines end where the byte `at` begins.
  void complete(std::size_t at) {
    if (current_) {
      done_.push_back({std::move(*current_), text_.substr(lines_from_, at - lines_from_)});
    }
    current_.reset();
  }

  void header(std::string_view line, std::size_t at) {
    ++counters_.soundings_in_files;
    complete(at);
    auto date = line.size() < kHeaderBytes ? std::nullopt : read_header_date(line);
    if (!date) {
      ++counters_.headers_malformed;
      return;
    }
    if (date->hour == 99) {
      ++counters_.soundings_without_nominal_hour;
      return;
    }
    auto day = date_of(*date);
    if (!day) {
      ++counters_.headers_malformed;
      return;
    }
    if (!representable(*day)) return;  // outside every window
    Instant nominal_time = Instant{*day} + hours{date->hour};
    if (nominal_time < start_ || nominal_time > end_) return;
    auto lat = int_field(line, 56, 62);
    auto lon = int_field(line, 64, 71);
    if (!lat || !lon) {
      ++counters_.soundings_without_position;
      return;
    }
    Sounding s;
    s.station_id = table::safe_station_id(date->id);
    s.latitude_deg = static_cast<double>(*lat) / 10000.0;
    s.longitude_deg = static_cast<double>(*lon) / 10000.0;
    s.nominal_time = nominal_time;
    auto release = field(line, 28, 31);
    if (release && !release->empty() && *release != "9999") {
      s.release_text = std::string(*release);
      s.release_time = release_time_of(*release, nominal_time);
    }
    current_ = std::move(s);
  }

  std::string_view text_;
  Instant start_, end_;
  Counters& counters_;
  std::optional<Sounding> current_;  // the accepted sounding being read
  std::size_t lines_from_ = 0;       // where its data lines begin
  std::vector<HeldSounding> done_;
};

}  // namespace

std::optional<std::int64_t> igra_int(std::string_view field) {
  std::string_view s = trimmed(field);
  if (s.empty()) return std::nullopt;
  auto v = text::parse_i64(s);
  if (!v || *v == -9999 || *v == -8888) return std::nullopt;
  return *v;
}

std::vector<HeldSounding> scan_station_file(std::string_view text, Instant start, Instant end,
                                            Counters& counters) {
  FileWalk walk(text, start, end, counters);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    std::string_view line = next_line(text, pos);
    walk.line(line, at, pos);
  }
  return walk.finish();
}

void read_levels(std::string_view data_lines, std::vector<Level>& levels) {
  levels.clear();
  // Every level but the last takes its 51 bytes and a line feed.
  levels.reserve(data_lines.size() / (kDataBytes + 1) + 1);
  std::size_t pos = 0;
  while (pos < data_lines.size()) {
    std::string_view line = next_line(data_lines, pos);
    if (line.size() >= kDataBytes) read_level(line, levels.emplace_back());
  }
}

std::vector<Sounding> parse_station_file(std::string_view text, Instant start, Instant end,
                                         Counters& counters) {
  std::vector<Sounding> soundings;
  for (HeldSounding& held : scan_station_file(text, start, end, counters)) {
    read_levels(held.data_lines, held.sounding.levels);
    soundings.push_back(std::move(held.sounding));
  }
  return soundings;
}

}  // namespace sl_obs::igra2
