/*
 * Parses the bar-separated station table into platforms keyed by upper-case identifier. Each line
 * is split into trimmed fields, its location field becomes signed degrees, and its type field
 * decides whether the platform counts as fixed. A line that fails a step is skipped without being
 * counted, and the parse as a whole fails only when no line gives a platform.
 */
#include "sl_obs/ndbc/station_table.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "sl_nexrad/text.hpp"
#include "sl_obs/cli.hpp"
#include "words.hpp"

namespace sl_obs::ndbc {

namespace text = sl_nexrad::text;

namespace {

// Counted from zero, so a usable line has at least seven fields, that is six bars.
constexpr std::size_t kLocationField = 6;

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    std::size_t bar = line.find('|');
    // Without a bar this takes the whole rest, so the last field is kept and even an empty line
    // gives one field. Neighbouring bars give an empty field, which keeps later positions in
    // place.
    fields.push_back(text::trim(line.substr(0, bar)));
    if (bar == std::string_view::npos) return fields;
    line.remove_prefix(bar + 1);
  }
}

// A magnitude word signed by its hemisphere word: `positive` keeps it,
// `negative` negates it, anything else refuses the pair.
std::optional<double> signed_coordinate(std::string_view number, std::string_view hemisphere,
                                        std::string_view positive, std::string_view negative) {
  // The match is exact, so a lower-case "n" is refused. With "E" and "W", the pair "75.483 W"
  // gives -75.483.
  if (hemisphere != positive && hemisphere != negative) return std::nullopt;
  auto value = text::parse_f64(number);
  if (!value) return std::nullopt;
  return hemisphere == negative ? -*value : *value;
}

struct Position {
  double lat;
  double lon;
};

// "32.309 N 75.483 W (32°18'32" N 75°28'58" W)": only the words before the
// first "(" count.
std::optional<Position> position_of(std::string_view location) {
  std::vector<std::string_view> words;
  split_words(text::trim(location.substr(0, location.find('('))), words);
  if (words.size() < 4) return std::nullopt;
  auto lat = signed_coordinate(words[0], words[1], "N", "S");
  auto lon = signed_coordinate(words[2], words[3], "E", "W");
  if (!lat || !lon) return std::nullopt;
  // Written as negated comparisons so that a NaN, which compares false with everything, is refused
  // too.
  if (!(std::fabs(*lat) <= 90.0) || !(std::fabs(*lon) <= 180.0)) return std::nullopt;
  return Position{*lat, *lon};
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Platform> platform_of(std::string_view line) {
  if (!line.empty() && line.front() == '#') return std::nullopt;
  if (text::trim(line).empty()) return std::nullopt;
  std::vector<std::string_view> fields = fields_of(line);
  if (fields.size() <= kLocationField) return std::nullopt;
  std::optional<Position> where = position_of(fields[kLocationField]);
  if (!where) return std::nullopt;
  // The size check above also covers fields 0 and 2.
  return Platform{cli::ascii_upper(fields[0]), where->lat, where->lon, is_fixed_type(fields[2])};
}

}  // namespace

bool is_fixed_type(std::string_view type) {
  static constexpr std::array<std::string_view, 5> kFixedWords = {"c-man", "weather station",
                                                                  "tower", "platform", "oil"};
  const std::string lower = ascii_lower(type);
  for (std::string_view word : kFixedWords) {
    // A word may stand anywhere in the type: "Oil Rig" becomes "oil rig" and matches "oil".
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

sl_nexrad::s3::Result<PlatformTable> parse_station_table(std::string_view text) {
  PlatformTable table;
  for_each_line(text, [&](std::string_view line) {
    std::optional<Platform> platform = platform_of(line);
    if (!platform) return;
    // Copied first, because the next call moves the platform, its id included, into the table.
    std::string id = platform->id;
    // When an identifier repeats, the later line replaces the earlier one.
    table.insert_or_assign(std::move(id), std::move(*platform));
  });
  if (table.empty()) return sl_nexrad::s3::fail(std::string(kNoPlatform));
  return table;
}

}  // namespace sl_obs::ndbc
