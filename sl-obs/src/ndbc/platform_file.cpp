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

using Column = std::optional<std::size_t>;

// Where the columns this parser reads stand in a file's lines.
struct Layout {
  std::size_t year, month, day, hour, minute;
  Column wdir, wspd, pres, atmp, dewp;
};

Column column_of(const std::vector<std::string_view>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<Layout> layout_of(std::string_view header) {
  header.remove_prefix(std::min(header.find_first_not_of('#'), header.size()));
  std::vector<std::string_view> names;
  split_words(header, names);
  std::array<Column, 5> time = {column_of(names, "YY"), column_of(names, "MM"),
                                column_of(names, "DD"), column_of(names, "hh"),
                                column_of(names, "mm")};
  for (const Column& c : time) {
    if (!c) return std::nullopt;
  }
  return Layout{*time[0],
                *time[1],
                *time[2],
                *time[3],
                *time[4],
                column_of(names, "WDIR"),
                column_of(names, "WSPD"),
                column_of(names, "PRES"),
                column_of(names, "ATMP"),
                column_of(names, "DEWP")};
}

std::optional<std::uint32_t> unsigned_at(const std::vector<std::string_view>& words,
                                         std::size_t i) {
  if (i >= words.size()) return std::nullopt;
  auto v = text::parse_unsigned(words[i], std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int32_t> signed_at(const std::vector<std::string_view>& words, std::size_t i) {
  if (i >= words.size()) return std::nullopt;
  auto v = text::parse_signed(words[i], std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// The report time, or nothing when the line's time fields are unusable.
// Years outside what an instant can hold are unusable as well.
std::optional<Instant> time_of(const std::vector<std::string_view>& words, const Layout& at) {
  auto year = signed_at(words, at.year);
  auto month = unsigned_at(words, at.month);
  auto day = unsigned_at(words, at.day);
  auto hour = unsigned_at(words, at.hour);
  auto minute = unsigned_at(words, at.minute);
  if (!year || !month || !day || !hour || !minute) return std::nullopt;
  return sl_nexrad::s3::civil_utc(*year, *month, *day, *hour, *minute);
}

// "MM" is the file's missing marker; anything that is no finite number is
// absent as well.
std::optional<double> value_at(const std::vector<std::string_view>& words, Column at) {
  if (!at || *at >= words.size()) return std::nullopt;
  std::string_view word = words[*at];
  if (word == "MM") return std::nullopt;
  auto v = text::parse_f64(word);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// Room for one report per line, but never more than the shortest usable
// data line ("0 1 1 0 0" and its line feed) allows.
std::size_t report_room(std::string_view text) {
  constexpr std::size_t kShortestLine = 10;
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  return std::min(lines, text.size() / kShortestLine + 1);
}

}  // namespace

std::string platform_id_of(std::string_view name) {
  std::size_t dot = name.rfind(".txt");
  if (dot == std::string_view::npos) return {};
  return cli::ascii_upper(name.substr(0, dot));
}

PlatformFile parse_platform_file(std::string_view text, Counters& counters) {
  PlatformFile file;
  if (text.empty()) return file;
  file.reports.reserve(report_room(text));
  std::optional<Layout> layout;
  bool first = true;
  std::vector<std::string_view> words;
  bool stop = false;
  for_each_line(text, [&](std::string_view line) {
    if (stop) return;
    if (first) {
      first = false;
      layout = layout_of(line);
      if (!layout) {
        ++counters.files_without_standard_header;
        stop = true;
      }
      return;
    }
    if (!line.empty() && line.front() == '#') return;
    ++counters.reports_read;
    split_words(line, words);
    std::optional<Instant> time = time_of(words, *layout);
    if (!time) {
      ++counters.reports_malformed;
      return;
    }
    file.reports.push_back(Report{value_at(words, layout->wdir), value_at(words, layout->wspd),
                                  value_at(words, layout->pres), value_at(words, layout->atmp),
                                  value_at(words, layout->dewp), *time});
    if (!file.latest || *time > *file.latest) file.latest = *time;
  });
  return file;
}

}  // namespace sl_obs::ndbc
