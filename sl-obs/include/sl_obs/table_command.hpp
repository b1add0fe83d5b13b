#pragma once
// The frame that every `table` command shares: the checks of --out and of
// the window, the guard that keeps --out from overwriting what the command
// reads, the record path beside the CSV, the keys every table record begins
// with, and the record's write.

#include <cstdint>
#include <expected>
#include <filesystem>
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
/// directory; give the CSV path". A path that does not exist is accepted.
Result<std::filesystem::path> check_out(const std::optional<std::filesystem::path>& out);

/// The window of --start and --end, both required, in this order: "--start
/// is required", the parse_time error, "--end is required", the parse_time
/// error, then check_order's. Equal ends are a valid window.
Result<Window> check_window(const std::optional<std::string>& start,
                            const std::optional<std::string>& end);

/// "--end {} precedes --start {}" (seam_time texts of end and start) when
/// the end comes before the start.
Status check_order(Instant start, Instant end);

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
/// of the CSV), "sha256", "rows" and "bytes".
record::Json record_head(std::string_view schema, std::string_view source,
                         const std::filesystem::path& csv, const table::WrittenTable& written);

/// Writes the record text to record_path(csv) with one plain write; fails
/// with "cannot write the table record: {}" (the system's reason).
Status write_record(const std::filesystem::path& csv, std::string_view text);

/// `later - earlier` in whole seconds, a fraction dropped toward zero.
std::int64_t whole_seconds(Instant later, Instant earlier);

}  // namespace sl_obs::table_command
