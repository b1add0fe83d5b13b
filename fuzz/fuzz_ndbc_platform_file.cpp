// The NDBC platform-file parser over arbitrary text, then the hourly choice
// and the conversion of the kept reports into rows, as a buoy and as a fixed
// platform. Counters and reports must agree, every value kept is finite, the
// latest time is the greatest report time, and every row keeps the fifteen
// CSV columns.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sl_nexrad/text.hpp"
#include "sl_obs/ndbc/hourly.hpp"
#include "sl_obs/ndbc/platform_file.hpp"

namespace ndbc = sl_obs::ndbc;
namespace table = sl_obs::table;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_value(const std::optional<double>& value) {
  if (value) check(std::isfinite(*value));
}

void check_parse(const ndbc::PlatformFile& file, const ndbc::Counters& counters) {
  check(counters.reports_malformed <= counters.reports_read);
  check(file.reports.size() == counters.reports_read - counters.reports_malformed);
  check(file.latest.has_value() == !file.reports.empty());
  for (const auto& report : file.reports) {
    for (const auto* value : {&report.wdir, &report.wspd, &report.pres, &report.atmp, &report.dewp})
      check_value(*value);
    check(report.time <= *file.latest);
  }
}

// The two days up to the latest report, matched within 30 minutes, as the
// table command would run over a fresh fetch.
void convert(const ndbc::PlatformFile& file, ndbc::Counters& counters) {
  if (!file.latest) return;
  using namespace std::chrono;
  auto end = *file.latest;
  auto start = end - hours{48};
  auto hours_kept = ndbc::select_hourly_reports(file.reports, start, end, minutes{30}, counters);
  table::RowProvenance provenance;
  provenance.revision = "0123456789ab";
  for (bool fixed : {false, true}) {
    ndbc::Platform platform{"41002", 31.743, -74.955, fixed};
    table::CollectingSink sink;
    for (const auto& [hour, match] : hours_kept) {
      check(match.distance_s >= 0 && match.distance_s <= 1800);
      ndbc::convert_report(match.report, platform, provenance, sink, counters);
    }
    for (const auto& row : sink.rows) {
      std::string line = row.csv_line();
      check(std::count(line.begin(), line.end(), ',') == 14);
      check(std::isfinite(row.value));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ndbc::platform_id_of(bytes);
  // The table command hands over the file's text with invalid UTF-8 replaced.
  std::string text = sl_nexrad::text::lossy_utf8(bytes);
  ndbc::Counters counters;
  auto file = ndbc::parse_platform_file(text, counters);
  check_parse(file, counters);
  convert(file, counters);
  return 0;
}
