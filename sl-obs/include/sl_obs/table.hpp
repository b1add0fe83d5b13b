#pragma once
// The common observation table "nimbo-obs.table.v2": its row, the text form
// of a row, the writer that renders and writes the CSV, and row provenance.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_nexrad/digest.hpp"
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

/// The CSV text of a table, header line first, held in pieces of about a
/// mebibyte: the text grows by appending lines to its last piece and
/// opening a new one when that is full, so nothing rendered is moved or
/// copied again and the text costs little more than its own bytes.
class TableText {
 public:
  /// The header line and its line feed.
  TableText();
  /// The piece the next line goes into, with room for an ordinary line
  /// (a longer line still fits: the piece grows).
  std::string& line_space();
  /// The text's pieces in order; joined they are the text. Every piece but
  /// the last is full and never changes again, nor moves in memory.
  const std::deque<std::string>& pieces() const { return pieces_; }
  /// The length of the text in bytes.
  std::uint64_t size() const;
  /// The whole text as one string.
  std::string joined() const;

 private:
  std::deque<std::string> pieces_;
  std::uint64_t full_bytes_ = 0;  ///< in every piece but the last
};

/// Appends rows' CSV lines (each with its line feed) exactly as
/// TableRow::append_csv_line does. The leading columns (source to
/// longitude), the elevation and level, the valid time and the trailing
/// columns (measurement to revision) of the last row are kept as text and
/// reused while the following rows repeat them, as the rows of one level,
/// report or file do.
class LineRenderer {
 public:
  void append(std::string& out, const TableRow& row);

 private:
  struct Leading {
    std::string source, station_id;
    std::uint64_t latitude = 0, longitude = 0;  ///< bit patterns
    bool operator==(const Leading&) const = default;
  };
  struct Place {
    std::uint64_t elevation = 0;
    std::optional<std::uint64_t> level;
    bool operator==(const Place&) const = default;
  };
  struct Trailing {
    std::string measurement;
    std::optional<Instant> nominal_time, published_time, received_time;
    std::string revision;
    bool operator==(const Trailing&) const = default;
  };
  std::optional<Leading> leading_;
  std::string leading_text_;
  std::optional<Place> place_;
  std::string place_text_;
  std::optional<std::int64_t> valid_second_;
  std::string valid_text_;
  std::optional<Trailing> trailing_;
  std::string trailing_text_;
};

/// The SHA-256 of a rendering writer's full pieces, taken on a thread of
/// its own while rows are still being pushed, so that the write has only
/// the rest to hash. Pieces must be added in order from the first; one
/// added out of order (as in a copied writer, which starts without this
/// state) turns it off for good, and the write then hashes every piece.
class PieceDigest {
 public:
  PieceDigest();
  ~PieceDigest();
  PieceDigest(const PieceDigest&);
  PieceDigest& operator=(const PieceDigest&);
  PieceDigest(PieceDigest&&) noexcept;
  PieceDigest& operator=(PieceDigest&&) noexcept;

  /// Hands over the full piece number `index`, which must stay alive and
  /// unchanged while this lives.
  void add(std::size_t index, std::string_view piece);
  /// The hasher fed with the pieces added so far, and their number, once
  /// all of them are hashed; none when it was turned off or never used.
  /// Turns it off for good.
  std::optional<std::pair<sl_nexrad::s3::Sha256, std::size_t>> take();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t added_ = 0;
  bool off_ = false;
};

/// Collects rows in push order, renders and writes the CSV.
///
/// A writer built plainly keeps every pushed row in `rows` and renders them
/// when the text is asked for. One made by `rendering()` renders each row
/// into the text as it is pushed and keeps no row, so a table costs only
/// the bytes of its CSV; `table` commands use that form.
struct TableWriter {
  /// The rows kept (none in a rendering writer, unless a caller adds them
  /// here directly: they follow the rendered ones).
  std::vector<TableRow> rows;

  TableWriter() = default;
  /// A writer that renders rows as they are pushed and keeps none.
  static TableWriter rendering();

  /// Counts the row's variable in `counts`, then appends the row.
  void push(TableRow row, VariableCounts& counts);
  /// The rows pushed so far, rendered or kept.
  std::uint64_t row_count() const { return rendered_rows_ + rows.size(); }
  /// The header line and every row's line, each ending in a line feed.
  std::string text() const;
  /// Writes text() to `path` (creating missing parent directories) with one
  /// plain whole-file write, the digest taken over the very bytes written;
  /// fails with "cannot create {}: {}" or "cannot write {}: {}".
  Result<WrittenTable> write(const std::filesystem::path& path) const;

 private:
  bool render_on_push_ = false;
  std::uint64_t rendered_rows_ = 0;
  TableText rendered_;
  LineRenderer renderer_;
  mutable PieceDigest digest_;  ///< of rendered_'s full pieces; the first write takes it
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
