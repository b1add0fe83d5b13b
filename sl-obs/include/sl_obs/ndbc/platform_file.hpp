#pragma once
// The NDBC realtime2 standard meteorological file: a header line naming the
// columns, then one white-space separated report per line.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_nexrad/time.hpp"
#include "sl_obs/ndbc/counters.hpp"

namespace sl_obs::ndbc {

using sl_nexrad::s3::Instant;

/// One data line: up to five values in the file's own units and its time.
struct Report {
  std::optional<double> wdir = std::nullopt;  ///< wind direction, degrees ("WDIR")
  std::optional<double> wspd = std::nullopt;  ///< wind speed, m/s ("WSPD")
  std::optional<double> pres = std::nullopt;  ///< pressure, hPa ("PRES")
  std::optional<double> atmp = std::nullopt;  ///< air temperature, degrees Celsius ("ATMP")
  std::optional<double> dewp = std::nullopt;  ///< dew point, degrees Celsius ("DEWP")
  Instant time{};                             ///< UTC, to the whole minute
  bool operator==(const Report&) const = default;
};

/// The reports of one file in line order, and the latest report time.
struct PlatformFile {
  std::vector<Report> reports;
  std::optional<Instant> latest;
};

/// Where the columns read from a file's data lines stand, as its first line
/// names them.
struct PlatformLayout {
  /// By word position, up to the last word read: the column the word holds
  /// (0 to 4 "YY" "MM" "DD" "hh" "mm", 5 to 9 "WDIR" "WSPD" "PRES" "ATMP"
  /// "DEWP"), or -1 for a word no column reads.
  std::vector<signed char> column_at;
};

/// The layout a file's first line names (already valid UTF-8, leading "#"
/// characters allowed), or nothing when one of the five time columns is
/// missing.
std::optional<PlatformLayout> platform_layout_of(std::string_view first_line);

/// Calls `each(report)` for every usable data line of `lines`, whole lines
/// of a file after its first (a last line without a line feed allowed; any
/// bytes, invalid UTF-8 taken as replaced), in line order: lines starting
/// with "#" are skipped, every other one adds to "reports_read", one with
/// unusable time fields to "reports_malformed" instead of a report.
void parse_report_lines(std::string_view lines, const PlatformLayout& layout, Counters& counters,
                        const std::function<void(const Report&)>& each);

/// The platform identifier of a file name: the name up to its last ".txt",
/// upper-cased (ASCII); empty when the name has no ".txt".
std::string platform_id_of(std::string_view name);

/// Parses one file's text (already valid UTF-8). Never fails: a first line
/// without the five time columns adds to "files_without_standard_header",
/// every data line to "reports_read", a line with unusable time fields to
/// "reports_malformed"; lines starting with "#" are skipped.
PlatformFile parse_platform_file(std::string_view text, Counters& counters);

}  // namespace sl_obs::ndbc
