#pragma once
// Contained granule reads: the netCDF and HDF5 libraries read every granule
// in a child process, the contained reader sl_amv_reader (sl_store::child),
// never in the process that writes the table. A damaged granule can crash
// libhdf5, corrupt its heap or make it loop; in a child that is one line
// naming the file, and the table run's own state stays sound. sl_amv links
// neither library: the reading and the child's side of this worker
// (granule_worker_child.cpp) are linked only into the reader.
//
// The child reads each granule's bytes once, takes their size and digest,
// checks the name, opens those very bytes (so the digest always belongs to
// what was read) and screens the vectors slab by slab. Its answer comes
// back step by step, as the reading goes: the opening, the kept vectors a
// batch at a time, then the counts, so the parent holds a few batches of
// vectors whatever the size of the granule. Every step is checked before
// it is handed on: a vector the reader could not have kept or counts that
// do not add up make a malformed answer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dataloft/limits.hpp"
#include "sl_nexrad/error.hpp"
#include "sl_sat/dmw.hpp"
#include "sl_store/child.hpp"

namespace sl_amv {

/// What a granule gives before its vectors: the size and SHA-256 of its
/// bytes, and its parsed name.
struct GranuleOpening {
  std::uint64_t size = 0;
  std::string sha256;
  sl_sat::dmw::DmwName name;
};

/// One step of reading a run's granules. Each granule gives, in order, its
/// opening, the vectors its reading kept in batches, and its counts; a
/// failure is the last step of all.
using ReadStep =
    std::variant<sl_nexrad::s3::Result<GranuleOpening>, std::vector<sl_sat::dmw::DmwVector>,
                 sl_nexrad::s3::Result<sl_sat::dmw::DmwCounts>>;

/// The address-space limit of a granule child, 6 GiB: while it opens a
/// granule the child holds its bytes four times (its own read, the netCDF
/// reader's copy, the HDF5 reader's image and the image's in-memory file;
/// a granule of 396 MB peaked at 1.5 GiB), so a granule at the read cap
/// (1 GiB) needs 4 GiB beside the 2 GiB that any contained child may take.
/// A damaged file that makes a library ask for more still gets a failed
/// allocation.
inline constexpr std::uint64_t kGranuleAddressSpace =
    sl_store::child::kAddressSpace + 4 * dataloft::kNetcdfFileCap;

/// The address space a granule's job may add per byte it states (the
/// granule's bytes once read, its vectors' values), beyond
/// sl_store::child::kGrowthFloor: 6, the four copies an opening holds with
/// room to spare (a 396 MB granule may add 2.9 GB, a 12 KB file 512 MiB).
inline constexpr std::uint64_t kGranuleGrowthPerByte = 6;

/// How a table run reaches its granule children: `program` spawned for
/// each (main passes the contained reader of its own build,
/// sl_store::reader, tests the built reader), with the granule
/// address-space limit and its heap in huge pages.
sl_store::child::Settings granule_worker(std::filesystem::path program);

/// The child role's job (the reader's main hands it to
/// sl_store::child::serve): the granules its request socket names, one
/// after another, until it closes. The reader's side
/// (granule_worker_child.cpp, linked only into the reader and the tests).
int granule_job(const sl_store::child::Words& words, sl_store::child::Answers& answers);

/// Reads granules one after another in one long-lived child, a step at a
/// time. The child starts with the first step and serves every granule of
/// the list. A granule's time is the child's CPU time for it, so a slow
/// consumer of the steps (the child then waits on its pipe) costs it
/// nothing.
class GranuleWorker {
 public:
  /// Reads the granules at `paths`, which must outlive the worker.
  GranuleWorker(sl_store::child::Settings settings, std::span<const std::filesystem::path> paths);

  /// The next step. Failures: "cannot read {}: {}", the name's and the
  /// reader's errors (a library error behind "{file}: "), "{file}: cannot
  /// start the HDF5 worker {program}: {text}", "{file}: the HDF5 library
  /// failed on this file ({why})", "{file}: the HDF5 library did not finish
  /// within {N} s of CPU time", "{file}: the HDF5 worker made no progress
  /// for {N} s"; "no granule left to read" once every granule has been
  /// given or after a failure.
  ReadStep next();
  /// Whether every granule has been given (the last counts were the step
  /// before), or a failure ended the reading.
  bool done() const { return phase_ == Phase::kDone || phase_ == Phase::kFailed; }
  /// Ends the child once every granule is given: the failure line when it
  /// then exits other than cleanly or says more than its answers.
  sl_nexrad::s3::Result<void> finish();

 private:
  enum class Phase { kOpening, kVectors, kDone, kFailed };

  sl_nexrad::s3::Result<GranuleOpening> opening();
  ReadStep vectors_or_counts();
  /// The failure of a cut or malformed answer; the reading ends.
  sl_nexrad::s3::Error broken();
  /// The child's own message, unless the child then ends badly.
  sl_nexrad::s3::Error message(std::uint64_t length);

  sl_store::child::Settings settings_;
  std::span<const std::filesystem::path> paths_;
  std::size_t at_ = 0;  ///< the granule being read
  std::string label_;   ///< its path as failure lines name it
  Phase phase_ = Phase::kOpening;
  std::uint64_t vectors_ = 0;  ///< the granule's vectors so far
  std::optional<sl_store::child::Child> child_;
};

}  // namespace sl_amv
