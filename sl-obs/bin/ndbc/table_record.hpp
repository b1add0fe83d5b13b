#pragma once
// The table record "nimbo-obs.ndbc-table.v1" written beside the CSV.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/ndbc/counters.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/table.hpp"
#include "sl_obs/table_command.hpp"

namespace sl_ndbc {

/// The schema id of the table record.
inline constexpr std::string_view kTableRecordSchema = "nimbo-obs.ndbc-table.v1";
/// The verify record's schema id.
inline constexpr std::string_view kVerifySchema = "nimbo-obs.ndbc-verify.v1";

/// One platform file from which at least one report was kept.
struct SourceFile {
  std::string path;  ///< absolute_uri of the file
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string platform;
  std::uint64_t reports_kept = 0;
  /// Published time minus the latest report time, whole seconds toward zero.
  std::optional<std::int64_t> behind_latest_report_s;
};

/// The run's table and window.
struct TableSummary {
  std::filesystem::path csv;
  sl_obs::table::WrittenTable written;
  sl_obs::table_command::Window window;
  std::int64_t match_minutes = 0;
};

/// The record in its key order; "latency_behind_real_time_s" is the largest
/// per-file lag, null when no file has one.
sl_obs::record::Json table_record_json(const TableSummary& summary,
                                       const sl_obs::ndbc::Counters& counters,
                                       const std::vector<SourceFile>& files);

/// record_text of table_record_json, made without building the counts by
/// hour as JSON values: they are written straight into the text, so a
/// record of many hours costs little more than its bytes.
std::string table_record_text(const TableSummary& summary, const sl_obs::ndbc::Counters& counters,
                              const std::vector<SourceFile>& files);

}  // namespace sl_ndbc
