#pragma once
// The table record "nimbo-obs.wis2-table.v1" that `sl_wis2 table` writes
// beside its CSV and prints: what was written, the window, the outcome of
// every payload and the conversion counters.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/bufr/obs.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/table.hpp"

namespace sl_wis2::table_record {

/// The schema id of the table record.
inline constexpr std::string_view kSchema = "nimbo-obs.wis2-table.v1";

using sl_obs::bufr_obs::Counters;
using sl_obs::bufr_obs::CountMap;
using sl_obs::bufr_obs::Kind;
using sl_obs::table::Instant;

/// The outcome of one payload file.
struct PayloadRecord {
  std::string path;    ///< absolute_uri of the payload
  std::string centre;  ///< its directory's name, "unknown" or "named"
  std::uint64_t bytes = 0;
  std::string sha256;  ///< the stated or computed digest; empty when unread
  std::uint64_t messages = 0;
  std::uint64_t subsets = 0;
  std::uint64_t rows = 0;                            ///< rows of this payload written to the CSV
  std::optional<Kind> kind;                          ///< of its last message, when decoded
  std::optional<std::uint8_t> master_table_version;  ///< of its last message
  std::optional<std::string> error;
};

/// The whole record; "payloads" and "status" are derived when written.
struct Record {
  std::filesystem::path csv;
  sl_obs::table::WrittenTable written;
  std::optional<Instant> window_start;
  std::optional<Instant> window_end;
  std::uint64_t payloads_decoded = 0;
  std::uint64_t payloads_unreadable = 0;
  std::uint64_t rows_outside_window = 0;
  CountMap rows_by_centre;
  CountMap payloads_by_kind;
  CountMap unreadable_reasons;
  Counters counters;
  std::vector<PayloadRecord> records;
};

/// The run's counters in their fixed order, the two maps last.
sl_obs::record::Json counters_json(const Counters& counters);

/// The record as JSON, every key in its fixed order, every map in byte order.
sl_obs::record::Json record_json(const Record& record);

}  // namespace sl_wis2::table_record
