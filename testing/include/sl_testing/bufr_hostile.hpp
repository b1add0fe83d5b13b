#pragma once
// Small BUFR messages that expand to millions of items, as a hostile peer
// would send them, built with the test encoder. Tests check that they are
// decoded within the item ceiling or refused by it; the fuzz corpus is
// seeded with them. Header-only, like the encoder.

#include <cstdint>
#include <string>
#include <utility>

#include "sl_testing/bufr_encoder.hpp"

namespace sl_testing::bufr {

/// The subsets of the compressed hostile messages.
inline constexpr std::uint16_t kHostileSubsets = 65535;
/// Their delayed replication factor.
inline constexpr std::uint64_t kHostileFactor = 150;

/// 185 bytes, compressed, 65,535 subsets: 101000 031002 031031 with the
/// factor 150 and every increment width 0, so each subset holds the factor
/// and 150 flags: 9,895,785 items from 132 bytes of data (an expansion of
/// 9,895,786 with the replication). Smaller counts give the same shape.
inline std::string hostile_flags_message(std::uint16_t subsets = kHostileSubsets,
                                         std::uint64_t factor = kHostileFactor) {
  MessagePlan plan;
  plan.subsets = subsets;
  plan.compressed = true;
  plan.descriptors = {101000, 31002, 31031};
  BitWriter w;
  w.compressed(16, factor, 0, {});
  for (std::uint64_t k = 0; k < factor; ++k) w.compressed(1, 1, 0, {});
  return encode(plan, w);
}

/// About 38 KB, compressed, 65,535 subsets: 208255 then 150 texts of 255
/// characters (001015 widened by operator 208), each with increment width
/// 0, so every subset holds the same 150 texts.
inline std::string hostile_texts_message() {
  MessagePlan plan;
  plan.subsets = kHostileSubsets;
  plan.compressed = true;
  plan.descriptors = {208255, 101000, 31002, 1015};
  BitWriter w;
  w.compressed(16, kHostileFactor, 0, {});
  for (std::uint64_t k = 0; k < kHostileFactor; ++k) {
    std::string text(255, static_cast<char>('A' + k % 26));
    w.put_bytes(text);
    w.put(0, 6);
  }
  return encode(plan, w);
}

/// About 106 bytes each, compressed, `subsets` subsets of one SYNOP report
/// that every subset repeats (increment width 0): block 6 station 260 at
/// 1.9 m on 20 May 2024 at 12:00, with station pressure, temperature, dew
/// point and a wind, five rows a subset from 15 items. Ten of them with
/// 65,535 subsets each are one legal payload of 1,060 bytes that the reader
/// expands to 9,830,250 items (within the ceiling of one buffer) and the
/// conversion to 3,276,750 rows.
inline std::string hostile_synops_payload(unsigned messages = 10,
                                          std::uint16_t subsets = kHostileSubsets) {
  MessagePlan plan;
  plan.subsets = subsets;
  plan.compressed = true;
  plan.descriptors = {1001, 1002, 4001,  4002,  4003,  4004,  4005, 5001,
                      6001, 7030, 10004, 12101, 12103, 11001, 11002};
  const std::pair<std::uint32_t, double> values[] = {
      {1001, 6},       {1002, 260},     {4001, 2024},    {4002, 5},    {4003, 20},
      {4004, 12},      {4005, 0},       {5001, 52.1},    {6001, 5.18}, {7030, 1.9},
      {10004, 101320}, {12101, 288.15}, {12103, 280.25}, {11001, 225}, {11002, 5.5}};
  // Each element: the value as the base of every subset, then a 6-bit
  // increment width of 0.
  BitWriter data;
  for (const auto& [code, value] : values) data.element(code, value).put(0, 6);
  std::string out;
  for (unsigned m = 0; m < messages; ++m) out += encode(plan, data);
  return out;
}

/// About 2 MB, one uncompressed subset: three replications of one around
/// 255 x 255 x 255 one-bit flags (031031), 16.6 million items, each with a
/// path six levels deep that no other item shares.
inline std::string hostile_deep_paths_message() {
  MessagePlan plan;
  plan.descriptors = {106001, 105001, 104001, 103255, 102255, 101255, 31031};
  BitWriter w;
  w.put_bytes(std::string(255 * 255 * 255 / 8 + 1, '\0'));
  return encode(plan, w);
}

}  // namespace sl_testing::bufr
