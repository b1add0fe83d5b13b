#pragma once
// The common observation table "nimbo-obs.table.v2": its row, the text form
// of a row, the writer that renders and writes the CSV, and row provenance.

#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "sl_obs/detail/table_text.hpp"

namespace sl_obs::table {

using sl_nexrad::s3::Instant;
using sl_nexrad::s3::Result;

/// The schema id of the common table, named in records and --abi lines.
inline constexpr std::string_view kTableSchema = "nimbo-obs.table.v2";

/// The header line of the CSV, without its line feed.
inline constexpr std::string_view kHeader =
    "source,station_id,latitude_deg,longitude_deg,elevation_m,level_pa,valid_time,variable,"
    "value,error,measurement,nominal_time,published_time,received_time,revision";

// VariableCounts (rows counted per variable) and PartMaker (what makes one
// part of a table for TableWriter::push_parts) are declared with the
// writer's internals, in sl_obs/detail/table_text.hpp, which use them too.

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

/// Takes the rows of one part of a table, one after another (see
/// TableWriter::push_parts).
class RowSink {
 public:
  virtual void push(const TableRow& row) = 0;

 protected:
  ~RowSink() = default;
};

/// Collects rows in push order, renders and writes the CSV.
///
/// A writer built plainly keeps every pushed row in `rows` and renders them
/// when the text is asked for. One made by `rendering()` renders each row
/// into the text as it is pushed and keeps no row, so a table costs only
/// the bytes of its CSV. One made by `streaming(path)` renders each row
/// straight into the temporary file beside `path` and keeps neither rows
/// nor text, so a table costs a constant whatever its size; `finish` places
/// the file. `table` commands use that form.
struct TableWriter {
  /// The rows kept (none in a rendering or streaming writer, unless a
  /// caller adds them here directly: they follow the rendered ones).
  std::vector<TableRow> rows;

  TableWriter() = default;
  /// A writer that renders rows as they are pushed and keeps none.
  static TableWriter rendering();
  /// A writer that streams its CSV into an exclusive temporary beside
  /// `path` (missing parent directories created now), renamed over `path`
  /// by `finish`. A failure to create or write is reported by `finish`;
  /// destroyed unfinished, the writer removes the temporary. Copies share
  /// the one stream.
  static TableWriter streaming(const std::filesystem::path& path);

  /// Counts the row's variable in `counts`, then appends the row. A
  /// streaming writer renders it later, on a thread of its own: the text
  /// the row's `measurement` refers to must outlive the writer (the tools'
  /// constant words do).
  void push(TableRow&& row, VariableCounts& counts);
  /// The same for a row the caller keeps (and may change and push again):
  /// a rendering or streaming writer renders it without a copy.
  void push(const TableRow& row, VariableCounts& counts);
  /// Pushes the rows of parts 0 to `parts` - 1, each made by `make`, as if
  /// every part's rows were pushed in part order, counting them as `push`
  /// does. A streaming writer makes and renders the parts side by side on
  /// threads of its own, a few parts ahead of the write, so `make` must be
  /// safe to call for different parts at once; the others call it for one
  /// part after another on the caller's thread.
  void push_parts(std::size_t parts, const PartMaker& make, VariableCounts& counts);
  /// The rows pushed so far, rendered, streamed or kept.
  std::uint64_t row_count() const { return rendered_rows_ + rows.size(); }
  /// The header line and every row's line, each ending in a line feed (of a
  /// streaming writer only the kept rows' lines follow the header: the
  /// streamed ones are in its file).
  std::string text() const;
  /// Writes text() to `path` (creating missing parent directories) with one
  /// plain whole-file write, the digest taken over the very bytes written;
  /// fails with "cannot create {}: {}" or "cannot write {}: {}". A streaming
  /// writer writes with `finish` instead and fails here with "cannot write
  /// {}: Invalid argument (os error 22)".
  Result<WrittenTable> write(const std::filesystem::path& path) const;
  /// A streaming writer's end: the kept rows' lines are streamed after the
  /// others, the file is flushed to disk and renamed over the path given to
  /// `streaming`, and the digest of the very bytes written is returned with
  /// the row and byte counts. On failure ("cannot create {}: {}" or "cannot
  /// write {}: {}") neither the file nor its temporary remains. Once only; a
  /// writer that does not stream writes to nowhere and fails with "cannot
  /// write : Invalid argument (os error 22)". With `meanwhile`, once every
  /// byte is written and hashed it is called on another thread with what
  /// `finish` will return while the file is forced to disk; `finish` still
  /// returns only after both are done, and fails as without.
  Result<WrittenTable> finish(const std::function<void(const WrittenTable&)>& meanwhile = {});
  /// `finish` but for the rename: the file is whole and on disk beside the
  /// path, and `place` puts it there (the writer, or its last copy, removes
  /// it when destroyed unplaced). Fails as `finish` does.
  Result<WrittenTable> finish_unplaced(
      const std::function<void(const WrittenTable&)>& meanwhile = {});
  /// After `finish_unplaced`: renames the file over the path; "cannot
  /// write {}: {}" on failure, the temporary then removed.
  Result<void> place();

 private:
  /// Renders the row when the writer renders as rows are pushed; false
  /// when it keeps rows instead.
  bool render(const TableRow& row);

  bool render_on_push_ = false;
  std::uint64_t rendered_rows_ = 0;
  detail::TableText rendered_;
  detail::LineRenderer renderer_;
  mutable detail::PieceDigest digest_;  ///< of rendered_'s full pieces; the first write takes it
  std::shared_ptr<detail::TableStream> stream_;
};

/// A sink that pushes each row into a writer, counted in `counts`.
class WriterSink final : public RowSink {
 public:
  WriterSink(TableWriter& writer, VariableCounts& counts) : writer_(writer), counts_(counts) {}
  void push(const TableRow& row) override { writer_.push(row, counts_); }

 private:
  TableWriter& writer_;
  VariableCounts& counts_;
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
