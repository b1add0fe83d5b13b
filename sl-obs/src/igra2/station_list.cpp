#include "sl_obs/igra2/station_list.hpp"

#include "sl_nexrad/text.hpp"
#include "sl_obs/cli.hpp"

namespace sl_obs::igra2 {

namespace {

namespace text = sl_nexrad::text;

constexpr std::size_t kIdEnd = 11;      // ID: columns 1-11
constexpr std::size_t kElevBegin = 31;  // ELEV: columns 32-37
constexpr std::size_t kElevEnd = 37;
constexpr double kElevationAbove = -998;  // exclusive bounds of a usable elevation
constexpr double kElevationBelow = 9000;

// Whether byte `i` of the line starts a character (or is the line's end).
bool on_boundary(std::string_view line, std::size_t i) {
  return i == line.size() || (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
}

void read_line(std::string_view line, StationList& list) {
  if (line.size() < kElevEnd) return;
  if (!on_boundary(line, kIdEnd) || !on_boundary(line, kElevBegin) ||
      !on_boundary(line, kElevEnd)) {
    return;
  }
  std::string_view id = text::trim(line.substr(0, kIdEnd));
  if (id.size() != kIdEnd || !cli::ascii_alnum(id)) return;
  auto elevation = text::parse_f64(text::trim(line.substr(kElevBegin, kElevEnd - kElevBegin)));
  // NaN fails both comparisons; the infinities fail one of them.
  if (!elevation || !(*elevation > kElevationAbove && *elevation < kElevationBelow)) {
    ++list.without_elevation;
    return;
  }
  list.elevations.insert_or_assign(std::string(id), *elevation);
}

}  // namespace

StationList parse_station_list(std::string_view text) {
  StationList list;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      read_line(text, list);  // the last line, without LF: a CR at its end stays
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    read_line(line, list);
    text.remove_prefix(lf + 1);
  }
  return list;
}

}  // namespace sl_obs::igra2
