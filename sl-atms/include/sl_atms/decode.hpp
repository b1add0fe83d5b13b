#pragma once
// The decode command: granule pairs decoded on worker threads, joined in
// pair order and written as flat little-endian arrays with metadata.json.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_atms/granule.hpp"
#include "sl_atms/json.hpp"
#include "sl_atms/worker.hpp"
#include "sl_store/output.hpp"

namespace sl_atms {

inline constexpr std::string_view kDecodeSchema = "nimbo-sl-atms-decode-v1";
inline constexpr std::string_view kFillPolicy =
    "IDPS fills (u16 >= 65528, floats <= -999, non-positive IET) are NaN";

/// One flat array file.
struct ArrayRecord {
  std::string filename;
  std::vector<std::uint64_t> shape;
  std::string dtype;
  std::string units;
  Json to_json() const;
};

/// One pair's entry in the record.
struct GranuleRecord {
  std::string sdr, geo, sdr_sha256, geo_sha256;
  std::uint64_t sdr_user_block = 0, geo_user_block = 0;
  std::string spacecraft;
  std::uint64_t scan_offset = 0, scan_count = 0;
  std::vector<float> factors;
  Json to_json() const;
};

/// The finite brightness temperatures of one channel.
struct ChannelStats {
  std::uint64_t valid = 0;
  float min_k = 0, max_k = 0;  ///< meaningful when valid > 0
  Json to_json() const;
};

/// The content of metadata.json.
struct DecodeMetadata {
  ToolStamp metadata;
  std::uint64_t scan_count = 0;
  std::vector<GranuleRecord> granules;
  std::vector<std::pair<std::string, ArrayRecord>> arrays;  ///< by name, ascending
  std::vector<ChannelStats> channels;
  Json to_json() const;
};

/// The largest pairs file read, 16 MiB (two paths per line).
inline constexpr std::uint64_t kPairsFileCap = 16777216;

/// (SDR path, GEO path).
using Pair = std::pair<std::string, std::string>;

/// The pair words of a pairs file's text: lines at LF (a CR before it
/// dropped), trimmed, empty ones skipped, every TAB-separated field kept.
std::vector<std::string> pair_words(std::string_view text);

/// Words two by two; nothing for none or an odd count.
std::optional<std::vector<Pair>> pairs_of(const std::vector<std::string>& words);

/// Settings of one decode run.
struct DecodeSettings {
  unsigned workers = 0;  ///< 0: one per processor of the affinity mask (never more than pairs)
  std::uint64_t max_elements = 134217728;
  WorkerSettings worker;  ///< each pair is decoded in a child of this program
  /// Test hook: called with each target just before its staged file is
  /// renamed in (a test pauses a run there and kills it).
  std::function<void(const std::string& target)> before_rename;
};

/// The least address space a decoding child is given, 256 MiB: more than four
/// times the 56 MiB in which a real pair of 768 scans decodes (see
/// kWorkerAddressSpace), so that no machine's size or worker count makes a
/// real pair fail.
inline constexpr std::uint64_t kChildAddressSpaceFloor = 268435456;

/// The address-space limit of each of the `workers` children of one decode
/// run, whose limits are bounded together: each child at most
/// kWorkerAddressSpace (2 GiB), all of them together at most half of
/// `physical_bytes`, so that hostile pairs on every worker at once cannot
/// take the machine's memory, but never less than kChildAddressSpaceFloor.
/// That is max(floor, min(2 GiB, physical / 2 / workers)); 0 workers count
/// as 1, and 0 physical bytes (unknown) leave the 2 GiB.
std::uint64_t child_address_space(unsigned workers, std::uint64_t physical_bytes);
/// The same with this machine's physical memory.
std::uint64_t child_address_space(unsigned workers);

/// Decodes every pair into OUTPUT_DIR and gives the record it wrote. The
/// run holds OUTPUT_DIR (hold_directory) from before the first pair is
/// decoded until its record is in place; the arrays are staged as new
/// files, written pair after pair in pair order as the children answer
/// while the later pairs are still being decoded, and metadata.json after
/// them; all are renamed over the old ones only once all are
/// written and on disk, the old metadata.json removed (durably) before the
/// first rename and the new one renamed last (StagedFiles::place), so a
/// failure leaves the previous output as it was and the staged files
/// removed. The directories the run made for OUTPUT_DIR are removed again
/// when it fails, or when a terminating signal ends it.
Result<DecodeMetadata> decode(std::string_view output_dir, const std::vector<Pair>& pairs,
                              const ToolStamp& stamp, const DecodeSettings& settings = {});

/// Flat little-endian array files: "{dir}/{name}: {system text}" on failure.
Result<void> write_f32(std::string_view dir, std::string_view name, std::span<const float> values);
Result<void> write_f64(std::string_view dir, std::string_view name, std::span<const double> values);
Result<void> write_i32(std::string_view dir, std::string_view name,
                       std::span<const std::int32_t> values);

/// Writes `bytes` as the whole file; "{path}: {system text}" on failure.
Result<void> write_file(const std::string& path, std::string_view bytes);

/// The path of the file `name` in the directory `dir`.
std::string joined(std::string_view dir, std::string_view name);

/// The one-line summary of the entry: keys ascending, no blanks.
std::string decode_summary(const DecodeMetadata& record, std::string_view output_dir);

}  // namespace sl_atms
