#pragma once
// The descriptor interpreter: expands a message's descriptors against the
// tables and reads the data section into items, uncompressed or compressed.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sl_obs/bufr/bits.hpp"
#include "sl_obs/bufr/item.hpp"
#include "sl_obs/bufr/tables.hpp"

namespace sl_obs::bufr {

/// The deepest nesting of sequences and replications the walk follows.
inline constexpr unsigned kMaxDepth = 64;
/// The most items (plus descriptors that yield none, and path levels held
/// in nodes) one buffer may expand to: with items of 32 bytes this bounds
/// the memory of a decoded buffer however its messages are crafted.
inline constexpr std::uint64_t kMaxExpansion = 10'000'000;
/// The largest delayed replication factor accepted.
inline constexpr std::uint64_t kMaxFactor = 65535;

/// The interpreter of one message: tables, reader, subsets and operator state.
struct Decoder {
  const Tables& tables;
  BitReader reader;
  std::uint64_t subset_count = 1;
  bool compressed = false;
  std::vector<std::vector<Item>> subsets;

  // Operator state, off at the start of every uncompressed subset.
  std::int32_t width_change = 0;                                   ///< 201
  std::int32_t scale_change = 0;                                   ///< 202
  std::optional<std::uint32_t> reference_width;                    ///< 203 defining
  std::unordered_map<std::uint32_t, std::int64_t> new_references;  ///< 203
  std::uint32_t associated_width = 0;                              ///< 204
  std::optional<std::uint32_t> skip_width;                         ///< 206, for the next element
  std::optional<std::uint32_t> scale_increase;                     ///< 207
  std::optional<std::uint32_t> text_width;                         ///< 208, bytes

  /// Items appended, descriptors visited that append none and repetitions
  /// that need a path node, counted from where the buffer's earlier messages
  /// left off; checked against `ceiling`.
  std::uint64_t expansion = 0;
  /// The expansion a buffer may reach: kMaxExpansion, lowered only by
  /// tests and fuzzing to keep instrumented runs short.
  std::uint64_t ceiling = kMaxExpansion;

  /// A decoder reading `reader` for `count` subsets; a compressed one
  /// starts with one empty item list per subset.
  Decoder(const Tables& t, BitReader r, std::uint64_t count = 1, bool is_compressed = false)
      : tables(t), reader(r), subset_count(count), compressed(is_compressed) {
    if (compressed) subsets.resize(count);
  }

  /// Turns every operator off.
  void reset();

  /// Interprets `list` in order, appending items with `path` (restored on
  /// success); `depth` counts the expansions above; `where` prefixes the
  /// messages. The first error ends the walk; appended items stay.
  Result<void> walk(std::span<const std::uint32_t> list, Path& path, unsigned depth,
                    std::string_view where);

  /// A copy of the Table B entry, or "descriptor {:06} is not in the WMO
  /// master tables (version 46); ...".
  Result<Element> element_of(std::uint32_t code) const;

 private:
  struct Field;
  Result<void> element(std::uint32_t d, Path& path, std::string_view where);
  Result<std::size_t> replication(std::span<const std::uint32_t> list, std::size_t i, Path& path,
                                  unsigned depth, std::string_view where);
  Result<void> operation(std::uint32_t d, std::string_view where);
  Result<std::uint64_t> factor(std::uint32_t d, std::string_view where);
  Result<void> numeric_field(std::uint32_t d, const Field& f, const Path& path,
                             std::string_view where);
  Result<void> text_field(std::uint32_t d, std::uint64_t bytes, const Path& path,
                          std::string_view where);
  Result<void> dropped_field(std::uint64_t width, std::string_view where);
  Result<void> define_reference(std::uint32_t d, std::uint32_t width, std::string_view where);
  Result<void> count(std::uint64_t n, std::string_view where);
  void append(std::uint32_t d, Value value, const Path& path, std::size_t subset);
};

}  // namespace sl_obs::bufr
