#pragma once
// The frame that every `table` command shares: the checks of --out and of
// the window, the guard that keeps --out from overwriting what the command
// reads, the hold a run takes on its --out, the record path beside the CSV,
// the keys every table record begins with, and the write of the pair.
//
// A run writes its pair so that a record at its place always describes the
// CSV beside it: both are made whole on disk as temporaries first, then the
// old record is removed, the new CSV renamed into place and the new record
// after it. A run that fails or is killed on the way leaves the previous
// pair, or a CSV without a record (which `verify` refuses), never a CSV
// beside a record of another run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sl_nexrad/error.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/table.hpp"

namespace sl_obs::table_command {

using sl_nexrad::s3::Error;
using sl_nexrad::s3::Instant;
using sl_nexrad::s3::Result;
using Status = std::expected<void, Error>;

/// The requested window; both ends belong to it.
struct Window {
  Instant start{};
  Instant end{};
};

/// The --out path, or "--out FILE.csv is required", then "--out {} is a
/// directory; give the CSV path", then, for the CSV and then its record
/// path: when it is a device, FIFO or socket (itself or through a link),
/// "{path}: is a {kind}, not a regular file; give the CSV path" with kind
/// "character device", "block device", "FIFO" or "socket"; when it lies
/// under /dev or /proc or is a link whose chain passes through them
/// (/dev/stdout, /proc/self/fd/1), whatever the chain ends at, "{path}: is
/// under /dev or /proc, or a link into them; give the CSV path". A path that
/// does not exist is accepted, and so is a link to a regular file or a
/// dangling one elsewhere: the link is replaced, never written through.
Result<std::filesystem::path> check_out(const std::optional<std::filesystem::path>& out);

/// The window of --start and --end, both required, in this order: "--start
/// is required", the parse_time error, "--end is required", the parse_time
/// error, then check_order's. Equal ends are a valid window.
Result<Window> check_window(const std::optional<std::string>& start,
                            const std::optional<std::string>& end);

/// "--end {} precedes --start {}" (seam_time texts of end and start) when
/// the end comes before the start.
Status check_order(Instant start, Instant end);

/// A window whose ends may each be absent, leaving that side open; the ends
/// that are given belong to it.
struct OpenWindow {
  std::optional<Instant> start;
  std::optional<Instant> end;
  /// Whether `t` is neither before a given start nor after a given end.
  bool contains(Instant t) const { return (!start || t >= *start) && (!end || t <= *end); }
};

/// Whether an open window refuses a start after its end or takes it as a
/// window that nothing falls inside.
enum class BoundOrder { checked, unchecked };

/// Reads one given bound of a window.
using BoundParser = Result<Instant> (*)(std::string_view text);

/// The open window of --start and --end: a given --start, then a given
/// --end, read by `parse`, whose failure is "{option}: {message}"; then,
/// with BoundOrder::checked and both given, check_order's.
Result<OpenWindow> check_open_window(const std::optional<std::string>& start,
                                     const std::optional<std::string>& end, BoundOrder order,
                                     BoundParser parse = sl_nexrad::s3::parse_time);

/// check_out, then check_window: in this order "--out FILE.csv is required", "--out {} is a
/// directory; give the CSV path", "--start is required", the parse_time error,
/// "--end is required", the parse_time error, "--end {} precedes --start {}"
/// (seam_time texts of end and start). Equal ends are a valid window.
Result<Window> check_out_and_window(const std::optional<std::filesystem::path>& out,
                                    const std::optional<std::string>& start,
                                    const std::optional<std::string>& end);

/// The record's path beside the CSV: the last extension replaced by
/// "json", or ".json" appended when the name has none.
std::filesystem::path record_path(const std::filesystem::path& csv);

/// Whether two paths name the same file: the same canonical path (the
/// missing tail of a path taken as written) or, when both exist, the same
/// file on disk.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

/// Refuses, before anything is written, an --out whose record path is the
/// CSV itself, or whose CSV or record path is one of `inputs` (the files the
/// command reads, the fetch record among them): "--out {} would overwrite {}"
/// with the --out path and the file it would overwrite.
Status guard_out(const std::filesystem::path& out, std::span<const std::filesystem::path> inputs);

/// The window as a record object: "start" and "end" as seam_time texts.
record::Json window_json(const Window& window);

/// The keys every table record begins with: "schema", "status" ("READY"
/// with rows, else "EMPTY"), "source", "table_schema", "path" (absolute_uri
/// of the CSV as it stands once placed: its directory's canonical path and
/// its name, whatever is at its place before), "sha256", "rows" and "bytes".
record::Json record_head(std::string_view schema, std::string_view source,
                         const std::filesystem::path& csv, const table::WrittenTable& written);

/// A run's hold on its --out, taken once its checks and the --out guard
/// have passed, before the bulk of its inputs is read, and kept to its
/// end: the missing parent directories made, an exclusive lock on the lock
/// file of the record path (".{record name}.lock" beside the CSV, so every
/// --out that shares a record shares the lock), and the temporaries of the
/// CSV and its record that dead runs left removed under it. Given up when
/// destroyed: unless the pair was written, the run's temporaries and the
/// directories it made go again. Move-only.
class OutputHold {
 public:
  /// Takes the hold for the CSV path, whose record is written with schema
  /// `record_schema`. Fails with "--out {csv} would overwrite {record}"
  /// when the record path holds a record of another schema (a fetch
  /// record, another program's table record), then with the lines of
  /// sl_store::output::Hold ("cannot create {}: {}" for the parent
  /// directory, "{csv}: another run is writing this output", ...).
  static Result<OutputHold> take(const std::filesystem::path& csv, std::string_view record_schema);

  OutputHold(OutputHold&&) noexcept;
  OutputHold& operator=(OutputHold&&) noexcept;
  ~OutputHold();

  const std::filesystem::path& csv() const;
  /// The pair is written: the directories made stay.
  void keep();

 private:
  struct State;
  explicit OutputHold(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Builds the record text from what was written.
using RecordText = std::function<std::string(const table::WrittenTable&)>;

/// Writes a streaming writer's table at the hold's CSV path and its record
/// beside it as one pair: the CSV made whole on disk while `record_text`
/// renders the record (on another thread), the record written to a
/// temporary beside its place and forced to disk, then the old record
/// removed, the CSV renamed into place and the record after it (never
/// through a link at either path). Returns the record text. Fails with the
/// writer's messages or "cannot write the table record: {}" (the system's
/// reason): a failure up to the removal of the old record leaves the
/// previous pair; one of a rename after it (rare, as both lie in one
/// directory) leaves a CSV without a record.
Result<std::string> write_table(OutputHold& hold, table::TableWriter& writer,
                                const RecordText& record_text);

/// `later - earlier` in whole seconds, a fraction dropped toward zero.
std::int64_t whole_seconds(Instant later, Instant earlier);

}  // namespace sl_obs::table_command
