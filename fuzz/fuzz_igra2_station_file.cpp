// The IGRA2 station-file parser over arbitrary text, then the conversion of
// every sounding it keeps into table rows, all levels and mandatory levels
// only. Every rendered row must keep the fifteen CSV columns, whatever the
// file's station identifier holds, and the writer's fast line renderer must
// write the very lines of the rows.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sl_nexrad/text.hpp"
#include "sl_obs/detail/line_renderer.hpp"
#include "sl_obs/igra2/sounding.hpp"
#include "sl_obs/igra2/station_file.hpp"

namespace igra2 = sl_obs::igra2;
namespace table = sl_obs::table;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_columns(const table::CollectingSink& sink) {
  for (const auto& row : sink.rows) {
    std::string line = row.csv_line();
    check(std::count(line.begin(), line.end(), ',') == 14);
    check(line.find_first_of("\r\n\"") == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The zip reader hands over UTF-8 only, invalid sequences replaced.
  std::string text = sl_nexrad::text::lossy_utf8({reinterpret_cast<const char*>(data), size});
  igra2::Counters counters;
  auto soundings = igra2::parse_station_file(text, sl_nexrad::s3::Instant::min(),
                                             sl_nexrad::s3::Instant::max(), counters);
  table::RowProvenance file;
  file.revision = "0123456789ab";
  igra2::StationElevations elevations{{"USM00070026", 12.0}};
  if (!soundings.empty()) elevations.emplace(soundings.front().station_id, 1500.5);
  for (bool mandatory_only : {false, true}) {
    table::CollectingSink sink;
    for (const auto& sounding : soundings) {
      igra2::convert_sounding(sounding, file, mandatory_only, elevations, sink, counters);
    }
    check_columns(sink);
    // The writer's fast renderer writes the very lines of the rows.
    std::string rendered(table::kHeader);
    rendered += '\n';
    table::detail::LineRenderer lines;
    for (const auto& row : sink.rows) lines.append(rendered, row);
    check(rendered == sink.text());
  }
  return 0;
}
