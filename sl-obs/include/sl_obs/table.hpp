#pragma once
// The common observation table "nimbo-obs.table.v2": its row, the text form
// of a row, the sinks rows are pushed into (the writer that streams the CSV
// to its file among them), and row provenance.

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

/// Rows counted per variable, names in byte-wise order.
using VariableCounts = std::map<std::string, std::uint64_t>;

/// Takes rows, one after another.
class RowSink {
 public:
  /// Takes a row the caller keeps (and may change and push again).
  virtual void push(const TableRow& row) = 0;
  /// Takes a row handed over; a sink that keeps or streams rows may move
  /// it. By default the same as pushing it as kept.
  virtual void push(TableRow&& row) { push(static_cast<const TableRow&>(row)); }

 protected:
  ~RowSink() = default;
};

/// Makes part number `part` of a table by pushing its rows, in order, into
/// `sink`.
using PartMaker = std::function<void(std::size_t part, RowSink& sink)>;

namespace detail {
class TableStream;
}

/// Streams the CSV into an exclusive temporary beside its path as rows are
/// pushed, keeping neither rows nor text, so a table costs a constant
/// whatever its size; `finish` places the file. Rows are rendered later, on
/// threads of the writer's own: the text a row's `measurement` refers to
/// must outlive the writer (the tools' constant words do). Move-only.
class TableWriter {
 public:
  /// A writer that streams towards `path`: missing parent directories and
  /// the temporary are made now. A failure to create or write is reported
  /// by `finish`; destroyed unfinished, the writer removes the temporary.
  explicit TableWriter(const std::filesystem::path& path);
  ~TableWriter();
  TableWriter(TableWriter&&) noexcept;
  TableWriter& operator=(TableWriter&&) noexcept;

  /// Counts the row's variable in `counts`, then appends the row.
  void push(TableRow&& row, VariableCounts& counts);
  /// The same for a row the caller keeps (and may change and push again):
  /// it is copied, never held.
  void push(const TableRow& row, VariableCounts& counts);
  /// Pushes the rows of parts 0 to `parts` - 1, each made by `make`, as if
  /// every part's rows were pushed in part order, counting them as `push`
  /// does. The parts are made and rendered side by side on threads of the
  /// writer's own, a few parts ahead of the write, so `make` must be safe to
  /// call for different parts at once.
  void push_parts(std::size_t parts, const PartMaker& make, VariableCounts& counts);
  /// How push_parts paces `items` consecutive items (the hours of a file,
  /// say): 0, then where each part ends, the last `items` (just 0 for no
  /// item). The first parts hold 128 items, so the first text is soon there
  /// to be hashed and written, and they double up to 2,048, so few texts
  /// change hands.
  static std::vector<std::size_t> part_starts(std::size_t items);
  /// The rows pushed so far.
  std::uint64_t row_count() const { return rows_; }
  /// The writer's end: the file is flushed to disk and renamed over the
  /// path, and the digest of the very bytes written is returned with the
  /// row and byte counts. On failure ("cannot create {}: {}" or "cannot
  /// write {}: {}") neither the file nor its temporary remains. Once only:
  /// a second call fails with "cannot write {}: Invalid argument (os error
  /// 22)", and a moved-from writer with "cannot write : Invalid argument
  /// (os error 22)". With `meanwhile`, once every byte is written and
  /// hashed it is called on another thread with what `finish` will return
  /// while the file is forced to disk; `finish` still returns only after
  /// both are done, and fails as without.
  Result<WrittenTable> finish(const std::function<void(const WrittenTable&)>& meanwhile = {});
  /// `finish` but for the rename: the file is whole and on disk beside the
  /// path, and `place` puts it there (the writer removes it when destroyed
  /// unplaced). Fails as `finish` does.
  Result<WrittenTable> finish_unplaced(
      const std::function<void(const WrittenTable&)>& meanwhile = {});
  /// After `finish_unplaced`: renames the file over the path; "cannot
  /// write {}: {}" on failure, the temporary then removed.
  Result<void> place();

 private:
  std::unique_ptr<detail::TableStream> stream_;
  std::uint64_t rows_ = 0;
};

/// A sink that pushes each row into a writer, counted in `counts`.
class WriterSink final : public RowSink {
 public:
  WriterSink(TableWriter& writer, VariableCounts& counts) : writer_(writer), counts_(counts) {}
  void push(const TableRow& row) override { writer_.push(row, counts_); }
  void push(TableRow&& row) override { writer_.push(std::move(row), counts_); }

 private:
  TableWriter& writer_;
  VariableCounts& counts_;
};

/// A sink that keeps every row in push order and counts them per variable,
/// as a writer would: for tests, benches and fuzz targets, which look at
/// the rows rather than at a file.
class CollectingSink final : public RowSink {
 public:
  std::vector<TableRow> rows;
  VariableCounts counts;

  void push(const TableRow& row) override {
    ++counts[row.variable];
    rows.push_back(row);
  }
  void push(TableRow&& row) override {
    ++counts[row.variable];
    rows.push_back(std::move(row));
  }
  /// The CSV a writer would write for the rows: the header line and every
  /// row's line, each ending in a line feed.
  std::string text() const;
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
