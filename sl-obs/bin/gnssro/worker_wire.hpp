#pragma once
// The words between the table routes and their contained reader
// (sl_gnssro_reader): what both sides of ProfileWorker agree on.
//
// The child's one job is "profiles": it answers requests until its socket
// closes. A request is
//   'J' (u64 count, then per job: kind byte, u64 length, payload)
// with jobs of two kinds:
//   'F' (path)                                 read, hash and decode an L2a file
//   'C' (u64 name length, name, member bytes)  decode a tarball member
// Each job is answered in turn, a job's failure message ('E') ending the
// request; every answer is made of frames:
//   'D' (u64 size, 64-byte digest)  the file as read (L2a files only, first)
//   'E' (text)                      the job's failure message
//   'R' (text)                      the member's refusal by the reader's own
//                                   checks, before any library saw it; the
//                                   request goes on
//   'B' (text)                      the member's bad flag, trimmed
//   'N' (empty)                     the member is no profile
//   'P' (i64 time in ns, u64 levels, u8 superrefraction given, f64 its
//        value, station text)       a profile, then its 'V' frame
//   'V' (f64 values)                its altitudes, then as many latitudes,
//                                   longitudes, refractivities and dry
//                                   pressures
//   'Z' (empty)                     the request is answered

#include <cstdint>
#include <string_view>

#include "sl_obs/tar.hpp"
#include "worker.hpp"

namespace sl_gnssro::wire {

inline constexpr std::string_view kJob = "profiles";
// A request holds less than kMaxQueuedBytes of members and one member,
// whose name and bytes the tar reader caps each, with length fields.
inline constexpr std::uint64_t kMaxRequest =
    2 * sl_obs::tar::kMaxMemberBytes + kMaxQueuedBytes + (std::uint64_t{1} << 20);
// Messages, flags and stations: texts the readers build from a member name
// or a path and a few words.
inline constexpr std::uint64_t kMaxText = sl_obs::tar::kMaxMemberBytes + (std::uint64_t{1} << 20);
inline constexpr std::size_t kProfileHead = 8 + 8 + 1 + 8;
inline constexpr std::size_t kDigestHead = 8 + 64;

}  // namespace sl_gnssro::wire
