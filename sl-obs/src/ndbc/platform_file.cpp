#include "sl_obs/ndbc/platform_file.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "sl_nexrad/text.hpp"
#include "sl_obs/cli.hpp"
#include "sl_obs/detail/ascii_words.hpp"
#include "words.hpp"

namespace sl_obs::ndbc {

namespace text = sl_nexrad::text;

namespace {

// The columns in the order of PlatformLayout::column_at's numbers.
constexpr std::array<std::string_view, 10> kColumns = {"YY",   "MM",   "DD",   "hh",   "mm",
                                                       "WDIR", "WSPD", "PRES", "ATMP", "DEWP"};
constexpr std::size_t kTimeColumns = 5;
enum Field : std::size_t { kYear, kMonth, kDay, kHour, kMinute, kWdir, kWspd, kPres, kAtmp, kDewp };

// The words of one data line that the columns read, by column; a column
// whose word the line lacks (or the header does not name) is empty. Only
// the columns given a word are written, so a line starts without clearing
// them all.
class LineWords {
 public:
  std::string_view operator[](std::size_t column) const {
    if ((given_ >> column & 1) == 0) return {};
    return {starts_[column], sizes_[column]};
  }
  void put(std::size_t column, std::string_view word) {
    starts_[column] = word.data();
    sizes_[column] = word.size();
    given_ |= 1u << column;
  }
  void clear() { given_ = 0; }

 private:
  std::uint32_t given_ = 0;  ///< bit c once column c has its word
  const char* starts_[kColumns.size()];
  std::size_t sizes_[kColumns.size()];
};

// Puts the word at position `at` under its column; true once it is the last
// word read.
bool take_word(std::string_view word, std::size_t at, const PlatformLayout& layout,
               LineWords& words) {
  if (const signed char column = layout.column_at[at]; column >= 0) {
    words.put(static_cast<std::size_t>(column), word);
  }
  return at + 1 == layout.column_at.size();
}

// The words of a line that holds a byte outside ASCII, up to the last one
// read, from its text with invalid UTF-8 replaced (into `lossy`, which the
// words then view), split at Unicode white space.
void unicode_words(std::string_view line, const PlatformLayout& layout, LineWords& words,
                   std::string& lossy) {
  if (!text::is_utf8(line)) line = lossy = text::lossy_utf8(line);
  std::vector<std::string_view> all;
  split_words(line, all);
  words.clear();
  const std::size_t n = std::min(all.size(), layout.column_at.size());
  for (std::size_t i = 0; i < n; ++i) take_word(all[i], i, layout, words);
}

// The helpers of a data line's fields give their results through a
// reference and say with a bool whether there is one: an optional returned
// by value is put together on the stack and read back whole, a stall on
// every word of every line.

// The value of a word of one to nine ASCII digits, the common form of a
// time field, which no bound of the fields' parsers can refuse: the value
// those parsers give. False for any other word.
bool plain_digits(std::string_view word, std::uint32_t& value) {
  constexpr std::size_t kMostDigits = 9;
  if (word.empty() || word.size() > kMostDigits) return false;
  value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return true;
}

bool unsigned_of(std::string_view word, std::uint32_t& value) {
  if (plain_digits(word, value)) return true;
  auto v = text::parse_unsigned(word, std::numeric_limits<std::uint32_t>::max());
  if (!v) return false;
  value = static_cast<std::uint32_t>(*v);
  return true;
}

bool signed_of(std::string_view word, std::int32_t& value) {
  if (std::uint32_t plain = 0; plain_digits(word, plain)) {
    value = static_cast<std::int32_t>(plain);
    return true;
  }
  auto v = text::parse_signed(word, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max());
  if (!v) return false;
  value = static_cast<std::int32_t>(*v);
  return true;
}

// The midnight of the date the last line named: a file's lines come a day's
// reports after another, so most take their date from here instead of
// working it out again.
struct LastDate {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  std::optional<Instant> midnight;  ///< of that date, when it exists
  bool known = false;

  // The instant of the date and time of day, as civil_utc gives it; false
  // when there is none.
  bool at(std::int32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h, std::uint32_t mi,
          Instant& time) {
    if (!known || y != year || mo != month || d != day) {
      *this = LastDate{y, mo, d, sl_nexrad::s3::civil_utc(y, mo, d), true};
    }
    if (!midnight || h > 23 || mi > 59) return false;
    time = *midnight + std::chrono::hours(h) + std::chrono::minutes(mi);
    return true;
  }
};

// The report time; false when the line's time fields are unusable (a
// missing word does not parse). Years outside what an instant can hold are
// unusable as well.
bool time_of(const LineWords& words, LastDate& last, Instant& time) {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  if (!signed_of(words[kYear], year) || !unsigned_of(words[kMonth], month) ||
      !unsigned_of(words[kDay], day) || !unsigned_of(words[kHour], hour) ||
      !unsigned_of(words[kMinute], minute)) {
    return false;
  }
  return last.at(year, month, day, hour, minute, time);
}

// The value of a plain decimal word ("1013.2", "-0.5", "+7", "5."), the
// common form of a value: its at most 15 digits make an integer a double
// holds exactly, and divided by an exact power of ten it rounds once, to
// the very value the full parser gives. False for any other word.
bool plain_decimal(std::string_view word, double& value) {
  static constexpr std::array<double, 16> kPowersOfTen = {
      1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr std::size_t kMostDigits = 15;
  const bool negative = !word.empty() && word.front() == '-';
  if (!word.empty() && (negative || word.front() == '+')) word.remove_prefix(1);
  std::uint64_t digits = 0;
  std::size_t count = 0;
  std::size_t point = word.size();  // no point
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '.' && point == word.size()) {
      point = i;
      continue;
    }
    if (c < '0' || c > '9' || ++count > kMostDigits) return false;
    digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (count == 0) return false;
  const std::size_t fraction = point == word.size() ? 0 : word.size() - 1 - point;
  const double magnitude = static_cast<double>(digits) / kPowersOfTen[fraction];
  value = negative ? -magnitude : magnitude;
  return true;
}

// "MM" is the file's missing marker; anything that is no finite number is
// absent as well, and so is a word the line lacks.
void value_of(std::string_view word, std::optional<double>& out) {
  double value = 0;
  if (word.empty() || word == "MM") {
    out.reset();
  } else if (plain_decimal(word, value)) {
    out = value;
  } else if (auto v = text::parse_f64(word); v && std::isfinite(*v)) {
    out = *v;
  } else {
    out.reset();
  }
}

// The report of one data line whose bytes up to `end` may be loaded, into
// `report`; false when its time fields are unusable.
bool parse_report_line(std::string_view line, const char* end, const PlatformLayout& layout,
                       LastDate& last, Report& report) {
  LineWords words;
  std::string lossy;
  std::size_t at = 0;
  const bool ascii = ascii_words(
      line, end, [&](std::string_view word) { return take_word(word, at++, layout, words); });
  if (!ascii) unicode_words(line, layout, words, lossy);
  if (!time_of(words, last, report.time)) return false;
  value_of(words[kWdir], report.wdir);
  value_of(words[kWspd], report.wspd);
  value_of(words[kPres], report.pres);
  value_of(words[kAtmp], report.atmp);
  value_of(words[kDewp], report.dewp);
  return true;
}

// Room for one report per line, but never more than the shortest usable
// data line ("0 1 1 0 0" and its line feed) allows.
std::size_t report_room(std::string_view text) {
  constexpr std::size_t kShortestLine = 10;
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  return std::min(lines, text.size() / kShortestLine + 1);
}

}  // namespace

std::optional<PlatformLayout> platform_layout_of(std::string_view header) {
  header.remove_prefix(std::min(header.find_first_not_of('#'), header.size()));
  std::vector<std::string_view> names;
  split_words(header, names);
  // Each column at the position of its first occurrence.
  std::array<std::optional<std::size_t>, kColumns.size()> at;
  for (std::size_t column = 0; column < kColumns.size(); ++column) {
    auto found = std::find(names.begin(), names.end(), kColumns[column]);
    if (found != names.end()) at[column] = static_cast<std::size_t>(found - names.begin());
  }
  for (std::size_t column = 0; column < kTimeColumns; ++column) {
    if (!at[column]) return std::nullopt;
  }
  std::size_t last = 0;
  for (const auto& position : at) last = std::max(last, position.value_or(0));
  PlatformLayout layout;
  layout.column_at.assign(last + 1, -1);
  for (std::size_t column = 0; column < kColumns.size(); ++column) {
    if (at[column]) layout.column_at[*at[column]] = static_cast<signed char>(column);
  }
  return layout;
}

void parse_report_lines(std::string_view lines, const PlatformLayout& layout, Counters& counters,
                        const std::function<void(const Report&)>& each) {
  const char* end = lines.data() + lines.size();
  LastDate last;
  Report report;
  for_each_line(lines, [&](std::string_view line) {
    if (!line.empty() && line.front() == '#') return;
    ++counters.reports_read;
    if (parse_report_line(line, end, layout, last, report)) {
      each(report);
    } else {
      ++counters.reports_malformed;
    }
  });
}

std::string platform_id_of(std::string_view name) {
  std::size_t dot = name.rfind(".txt");
  if (dot == std::string_view::npos) return {};
  return cli::ascii_upper(name.substr(0, dot));
}

PlatformFile parse_platform_file(std::string_view text, Counters& counters) {
  PlatformFile file;
  if (text.empty()) return file;
  const std::size_t feed = text.find('\n');
  std::string_view first = text.substr(0, feed);
  if (feed != std::string_view::npos && !first.empty() && first.back() == '\r') {
    first.remove_suffix(1);
  }
  const std::optional<PlatformLayout> layout = platform_layout_of(first);
  if (!layout) {
    ++counters.files_without_standard_header;
    return file;
  }
  if (feed == std::string_view::npos) return file;
  const std::string_view rest = text.substr(feed + 1);
  file.reports.reserve(report_room(rest));
  parse_report_lines(rest, *layout, counters, [&](const Report& report) {
    file.reports.push_back(report);
    if (!file.latest || report.time > *file.latest) file.latest = report.time;
  });
  return file;
}

}  // namespace sl_obs::ndbc
