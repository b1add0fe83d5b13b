#include "sl_obs/ndbc/platform_file.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "sl_nexrad/text.hpp"
#include "sl_obs/cli.hpp"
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
// whose word the line lacks (or the header does not name) stays empty.
using LineWords = std::array<std::string_view, kColumns.size()>;

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The words of an all-ASCII line up to the last one read, split at ASCII
// white space. False, with `words` unfinished, when a byte outside ASCII
// comes before that: such a line goes through the Unicode split.
bool ascii_words(std::string_view line, const PlatformLayout& layout, LineWords& words) {
  const std::size_t last = layout.column_at.size() - 1;
  std::size_t at = 0;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && ascii_space(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size()) return true;
    const std::size_t start = i;
    while (i < line.size() && !ascii_space(static_cast<unsigned char>(line[i]))) {
      if (static_cast<unsigned char>(line[i]) >= 0x80) return false;
      ++i;
    }
    if (const signed char column = layout.column_at[at]; column >= 0) {
      words[static_cast<std::size_t>(column)] = line.substr(start, i - start);
    }
    if (at == last) return true;
    ++at;
  }
}

// The same words from the line's text with invalid UTF-8 replaced (into
// `lossy`, which the words then view), split at Unicode white space.
void unicode_words(std::string_view line, const PlatformLayout& layout, LineWords& words,
                   std::string& lossy) {
  if (!text::is_utf8(line)) line = lossy = text::lossy_utf8(line);
  std::vector<std::string_view> all;
  split_words(line, all);
  words = {};
  const std::size_t n = std::min(all.size(), layout.column_at.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const signed char column = layout.column_at[i]; column >= 0) {
      words[static_cast<std::size_t>(column)] = all[i];
    }
  }
}

std::optional<std::uint32_t> unsigned_of(std::string_view word) {
  auto v = text::parse_unsigned(word, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int32_t> signed_of(std::string_view word) {
  auto v = text::parse_signed(word, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// The report time, or nothing when the line's time fields are unusable (a
// missing word does not parse). Years outside what an instant can hold are
// unusable as well.
std::optional<Instant> time_of(const LineWords& words) {
  auto year = signed_of(words[kYear]);
  auto month = unsigned_of(words[kMonth]);
  auto day = unsigned_of(words[kDay]);
  auto hour = unsigned_of(words[kHour]);
  auto minute = unsigned_of(words[kMinute]);
  if (!year || !month || !day || !hour || !minute) return std::nullopt;
  return sl_nexrad::s3::civil_utc(*year, *month, *day, *hour, *minute);
}

// "MM" is the file's missing marker; anything that is no finite number is
// absent as well, and so is a word the line lacks.
std::optional<double> value_of(std::string_view word) {
  if (word.empty() || word == "MM") return std::nullopt;
  auto v = text::parse_f64(word);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

std::optional<Report> parse_report_line(std::string_view line, const PlatformLayout& layout) {
  LineWords words{};
  std::string lossy;
  if (!ascii_words(line, layout, words)) unicode_words(line, layout, words, lossy);
  std::optional<Instant> time = time_of(words);
  if (!time) return std::nullopt;
  return Report{value_of(words[kWdir]), value_of(words[kWspd]), value_of(words[kPres]),
                value_of(words[kAtmp]), value_of(words[kDewp]), *time};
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
  for_each_line(lines, [&](std::string_view line) {
    if (!line.empty() && line.front() == '#') return;
    ++counters.reports_read;
    if (std::optional<Report> report = parse_report_line(line, layout)) {
      each(*report);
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
