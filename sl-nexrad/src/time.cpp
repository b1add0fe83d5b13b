/*
 * Turns date text into UTC instants and instants back into text. Each parser trims its input, then
 * reads it left to right with digits and literal, which share one cursor, and accepts it only if
 * the cursor ends exactly at the end. The fields read go through instant_of to civil_utc, where
 * the calendar and clock ranges are enforced, so a parser checks shape and leaves values to that
 * step. Failure is an empty optional, except in parse_time, which returns an error with a message.
 */
#include "sl_nexrad/time.hpp"

#include <array>

#include "sl_nexrad/text.hpp"

namespace sl_nexrad::s3 {

using namespace std::chrono;

namespace {

// Reads exactly `n` decimal digits at `pos`, advancing it.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // On failure the cursor stays where it was. Callers ask for two or four digits, so the int
  // cannot overflow.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

// An empty `lit` matches without moving the cursor, which is how the compact form passes through
// the same code as the separated one. `pos` must not exceed s.size(), because substr throws beyond
// it.
bool literal(std::string_view s, std::size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

// Numbers as read, not yet ranged: month 99 can stand here until instant_of refuses it.
struct Fields {
  int y;
  int mo, d, h, mi, sec;
};

// Date and time with the given separators ("-", "T", ":"); the compact
// form uses empty date and time separators.
std::optional<Fields> date_time(std::string_view s, std::size_t& pos, std::string_view date_sep,
                                std::string_view time_sep) {
  Fields f{};
  auto y = digits(s, pos, 4);
  if (!y || !literal(s, pos, date_sep)) return std::nullopt;
  auto mo = digits(s, pos, 2);
  if (!mo || !literal(s, pos, date_sep)) return std::nullopt;
  auto d = digits(s, pos, 2);
  if (!d || !literal(s, pos, "T")) return std::nullopt;
  auto h = digits(s, pos, 2);
  if (!h || !literal(s, pos, time_sep)) return std::nullopt;
  auto mi = digits(s, pos, 2);
  if (!mi || !literal(s, pos, time_sep)) return std::nullopt;
  auto sec = digits(s, pos, 2);
  if (!sec) return std::nullopt;
  f = {*y, *mo, *d, *h, *mi, *sec};
  return f;
}

std::optional<Instant> instant_of(const Fields& f) {
  // Zero months and days stop here; the upper limits are left to civil_utc.
  if (f.mo < 1 || f.d < 1 || f.h < 0) return std::nullopt;
  return civil_utc(f.y, static_cast<unsigned>(f.mo), static_cast<unsigned>(f.d),
                   static_cast<unsigned>(f.h), static_cast<unsigned>(f.mi),
                   static_cast<unsigned>(f.sec));
}

std::optional<Instant> whole_form(std::string_view s, std::string_view date_sep,
                                  std::string_view time_sep, std::string_view tail) {
  std::size_t pos = 0;
  auto f = date_time(s, pos, date_sep, time_sep);
  // The end check keeps the forms apart: with an empty tail, "2023-05-20T20:00:00Z" stops at 19 of
  // 20 characters and is refused, so the "Z" form has to match it.
  if (!f || !literal(s, pos, tail) || pos != s.size()) return std::nullopt;
  return instant_of(*f);
}

// Sunday comes first because the index is compared with weekday::c_encoding(), which counts Sunday
// as 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// The cast fixes the unit at nanoseconds, since the tick of system_clock differs between
// platforms.
Instant now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::optional<Instant> civil_utc(int year, unsigned month, unsigned day, unsigned hour,
                                 unsigned minute, unsigned second) {
  // A nanosecond instant spans about 1677-09 to 2262-04; whole years inside
  // that span are representable, anything else is refused rather than wrapped.
  if (year < 1678 || year > 2261) return std::nullopt;
  // month and day keep only their low byte: 257 would pass as 1.
  if (month > 12 || day > 31) return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // ok() has to pass before the sum below: sys_days would turn 30 February into a day in March
  // instead of failing. Second 60 is refused too, so a leap second does not parse.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return Instant{sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second}};
}

// Text without a zone is read as UTC, just like text ending in "Z". The compact form takes no "Z",
// and no form takes a fraction of a second.
Result<Instant> parse_time(std::string_view text) {
  std::string_view s = text::trim(text);
  if (auto t = whole_form(s, "-", ":", "Z")) return *t;
  if (auto t = whole_form(s, "-", ":", "")) return *t;
  if (auto t = whole_form(s, "", "", "")) return *t;
  return fail("unparseable time " + text::quoted(text) +
              ": expected 2023-05-20T20:00:00Z or 20230520T200000");
}

std::optional<Instant> parse_http_date(std::string_view text) {
  std::string_view s = text::trim(text);
  // The one accepted layout, as in "Sat, 20 May 2023 20:00:00 GMT", is 29 characters long.
  // Checking that first keeps the fixed three-character steps below inside the text.
  if (s.size() != 29) return std::nullopt;
  // The table size, 7, stands for "no match", as real indexes end at 6. Names match by exact case.
  std::size_t weekday = kWeekdays.size();
  for (std::size_t i = 0; i < kWeekdays.size(); ++i)
    if (s.substr(0, 3) == kWeekdays[i]) weekday = i;
  std::size_t pos = 3;
  if (weekday == kWeekdays.size() || !literal(s, pos, ", ")) return std::nullopt;
  auto d = digits(s, pos, 2);
  if (!d || !literal(s, pos, " ")) return std::nullopt;
  std::size_t month = kMonths.size();
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (s.substr(pos, 3) == kMonths[i]) month = i;
  pos += 3;
  if (month == kMonths.size() || !literal(s, pos, " ")) return std::nullopt;
  auto y = digits(s, pos, 4);
  if (!y || !literal(s, pos, " ")) return std::nullopt;
  auto h = digits(s, pos, 2);
  if (!h || !literal(s, pos, ":")) return std::nullopt;
  auto mi = digits(s, pos, 2);
  if (!mi || !literal(s, pos, ":")) return std::nullopt;
  auto sec = digits(s, pos, 2);
  if (!sec || !literal(s, pos, " GMT") || pos != s.size()) return std::nullopt;
  auto t = instant_of({*y, static_cast<int>(month) + 1, *d, *h, *mi, *sec});
  if (!t) return std::nullopt;
  // The stated weekday must agree with the date: "Sun, 20 May 2023" is refused because that day
  // was a Saturday.
  if (std::chrono::weekday{floor<days>(*t)}.c_encoding() != weekday) return std::nullopt;
  return t;
}

std::optional<Instant> parse_s3_timestamp(std::string_view text) {
  std::string_view s = text::trim(text);
  std::size_t pos = 0;
  auto f = date_time(s, pos, "-", ":");
  if (!f) return std::nullopt;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are dropped, not rounded, but still counted and stepped over so that
      // the "Z" is found.
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" gives 5, then eight multiplications make
    // 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  if (!literal(s, pos, "Z") || pos != s.size()) return std::nullopt;
  auto t = instant_of(*f);
  if (!t) return std::nullopt;
  return *t + nanoseconds{nanos};
}

std::string format_utc(Instant t, std::string_view suffix) {
  std::string out;
  append_utc(out, t, suffix);
  return out;
}

// Adds to `out` without clearing it. Fractions of a second are dropped, and `suffix` goes on as
// given.
void append_utc(std::string& out, Instant t, std::string_view suffix) {
  // Flooring, unlike truncation, rounds towards the past before 1970 as well: half a second before
  // the epoch becomes 23:59:59 of 1969-12-31, and the time of day stays non-negative.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  char buf[32];
  // Needs v below 100, or the tens place would not be a digit.
  auto two = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  int y = static_cast<int>(ymd.year());
  // Keeps the year inside its four places, so the text before the suffix is 19 characters.
  unsigned uy = static_cast<unsigned>(y < 0 ? 0 : y % 10000);
  buf[0] = static_cast<char>('0' + uy / 1000);
  buf[1] = static_cast<char>('0' + uy / 100 % 10);
  two(buf + 2, uy % 100);
  buf[4] = '-';
  two(buf + 5, static_cast<unsigned>(ymd.month()));
  buf[7] = '-';
  two(buf + 8, static_cast<unsigned>(ymd.day()));
  buf[10] = 'T';
  two(buf + 11, static_cast<unsigned>(hms.hours().count()));
  buf[13] = ':';
  two(buf + 14, static_cast<unsigned>(hms.minutes().count()));
  buf[16] = ':';
  two(buf + 17, static_cast<unsigned>(hms.seconds().count()));
  out.append(buf, 19);
  out += suffix;
}

}  // namespace sl_nexrad::s3
