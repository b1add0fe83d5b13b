#pragma once
// The words between a table run and its contained reader (sl_amv_reader):
// what both sides of GranuleWorker agree on.
//
// The child's job word is "dmw". A request is
//   'G' (path)      read this granule next
// and every answer is made of frames:
//   'E' (text)      the granule failed with this message
//   'O' (72 bytes)  its opening: the size (u64) and the SHA-256 (64 digits)
//   'V' (vectors)   after 'O': kept vectors as stored here, at most kBatch
//   'C' (counts)    after 'O': the nine counts (u64 each, the empty flag
//                   last), then each DQF value and its count (u64 each)
//   'Z' (empty)     the answer is complete

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "sl_sat/dmw.hpp"

namespace sl_amv::wire {

inline constexpr std::string_view kJob = "dmw";
inline constexpr std::uint64_t kMaxRequest = 1 << 20;
inline constexpr std::size_t kBatch = 1 << 16;

// Vectors travel as their bytes: reader and program are of one build
// (sl_store::reader checks the revision), so they lay them out alike.
static_assert(std::is_trivially_copyable_v<sl_sat::dmw::DmwVector>);

}  // namespace sl_amv::wire
