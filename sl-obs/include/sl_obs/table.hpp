#pragma once
// The common observation table "nimbo-obs.table.v2": its row, the text form
// of a row, the writer that renders and writes the CSV, and row provenance.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_nexrad/error.hpp"
#include "sl_nexrad/time.hpp"

namespace sl_obs::table {

using sl_nexrad::s3::Instant;
using sl_nexrad::s3::Result;

/// The schema id of the common table, named in records and --abi lines.
inline constexpr std::string_view kTableSchema = "nimbo-obs.table.v2";

/// The header line of the CSV, without its line feed.
inline constexpr std::string_view kHeader =
    "source,station_id,latitude_deg,longitude_deg,elevation_m,level_pa,valid_time,variable,"
    "value,error,measurement,nominal_time,published_time,received_time,revision";

/// Rows counted per variable, names in byte-wise order.
using VariableCounts = std::map<std::string, std::uint64_t>;

/// One observation of the common table; fields in CSV column order.
struct TableRow {
  std::string source;
  std::string station_id;
  double latitude_deg = 0;
  double longitude_deg = 0;
  double elevation_m = 0;
  std::optional<double> level_pa;
  Instant valid_time{};
  std::string variable;
  double value = 0;
  double error = 0;
  std::string_view measurement;  ///< one of the tool's constant words
  std::optional<Instant> nominal_time;
  std::optional<Instant> published_time;
  std::optional<Instant> received_time;
  std::string revision;

  /// The row's CSV line without its line feed.
  std::string csv_line() const;
  /// Appends the row's CSV line and a line feed to `out`.
  void append_csv_line(std::string& out) const;
  /// An independent duplicate of the row.
  TableRow clone() const { return *this; }
};

/// What a written table amounts to.
struct WrittenTable {
  std::string sha256;  ///< of the written text, 64 lower-case hex digits
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
};

/// Collects rows in push order, renders and writes the CSV.
struct TableWriter {
  std::vector<TableRow> rows;

  /// Counts the row's variable in `counts`, then appends the row.
  void push(TableRow row, VariableCounts& counts);
  /// The header line and every row's line, each ending in a line feed.
  std::string text() const;
  /// Writes text() to `path` (creating missing parent directories) with one
  /// plain write; fails with "cannot create {}: {}" or "cannot write {}: {}".
  Result<WrittenTable> write(const std::filesystem::path& path) const;
};

/// "%Y-%m-%dT%H:%M:%SZ" of the instant, or "" when absent.
std::string stamp(std::optional<Instant> t);
/// The value/error column form: shortest round-trip digits, no exponent.
std::string trim_float(double value);
/// The first 12 characters (Unicode scalar values) of the text.
std::string revision_of(std::string_view text);
/// The longitude wrapped into [-180, 180) as the CSV writes it.
double wrap_longitude(double longitude);

/// A station identifier from downloaded content made safe for the unquoted
/// CSV: ",", '"', CR, LF and every other control character become "_".
std::string safe_station_id(std::string_view id);

/// Where a group of rows came from; copied into each of its rows.
struct RowProvenance {
  std::string revision;
  std::string_view measurement;
  std::optional<Instant> nominal_time;
  std::optional<Instant> published_time;
  std::optional<Instant> received_time;

  /// A copy with `nominal_time` set to `t`.
  RowProvenance nominal(Instant t) const;
  /// A copy with `measurement` set to `word`.
  RowProvenance measuring(std::string_view word) const;
  /// Copies the five provenance columns into `row`.
  void apply_to(TableRow& row) const;
  bool operator==(const RowProvenance&) const = default;
};

}  // namespace sl_obs::table
