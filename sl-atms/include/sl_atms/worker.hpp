#pragma once
// Contained HDF5 work: every libhdf5 call on an outside file runs in a child
// process, the contained reader sl_atms_reader (sl_store::child), never in
// the process that writes the outputs; sl_atms itself neither links nor
// maps libhdf5. libhdf5 1.10 can corrupt its process's
// heap or loop on a damaged file, so a child that dies, runs out of its
// memory limit, answers malformed or passes its time limit is one message
// naming the file, and the parent's state stays sound.
//
// An inventory is one child per file, its job named by its words. A decode
// keeps one child per worker thread (GranuleWorker): the child reads the
// pairs one after another from its request socket and answers each in
// turn, until the socket closes, so it pays for its start and for libhdf5's
// set-up once, not once per pair. A decoded pair's large arrays come back
// as a sealed memory file that the parent maps instead of copying.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sl_atms/granule.hpp"
#include "sl_atms/json.hpp"
#include "sl_store/child.hpp"

namespace sl_atms {

/// The address-space limit of every child by default, 2 GiB. A pair of
/// 768 scans (5 MiB of files, 8.5 MiB of decoded arrays) decodes within
/// 56 MiB of address space, the libraries' own mappings included, and a
/// file within kHdf5FileCap stays well under the limit; a child serving
/// pair after pair keeps at most what its largest pair needed. A damaged
/// file that makes libhdf5 ask for gigabytes gets a failed allocation
/// instead.
inline constexpr std::uint64_t kWorkerAddressSpace = sl_store::child::kAddressSpace;

/// How the commands reach their worker: the program spawned for each child
/// (main passes the reader of its own build, sl_store::reader::locate), its
/// limits and the test hook.
using WorkerSettings = sl_store::child::Settings;

/// Whether argv asks for the worker role (sl_store::child::is_child_call).
/// This and worker_main are the reader's side (worker_child.cpp, linked
/// only into the reader and the tests).
bool is_worker_call(int argc, char** argv);

/// The worker role: does the job its arguments name (one inventory, or the
/// pairs its request socket brings until it closes), sends the answers
/// through descriptor 3 and gives the exit status: the reader's main when
/// is_worker_call holds.
int worker_main(int argc, char** argv);

/// The inventory record of `file` as pretty JSON text, built in a child.
/// Failures: the inventory's own messages, and "{file}: the HDF5 library
/// failed on this file ({why})" when the child dies by a signal (why:
/// "signal 11"), runs out of memory ("out of memory"), exits otherwise
/// ("exit status 3") or answers malformed ("malformed answer"), and
/// "{file}: the HDF5 library did not finish within {N} s of CPU time" past
/// the job's CPU time; "{file}: the HDF5 worker made no progress for {N} s"
/// when the child spent no CPU for the backstop's time.
Result<std::string> contained_inventory(const WorkerSettings& worker, std::string_view file,
                                        const ToolStamp& stamp);

/// The seven large arrays of a granule decoded in a child: read-only views
/// into the sealed memory the child filled, in the order of kGranuleFields,
/// mapped for as long as `mapping` (or a copy of it) lives.
struct GranuleArrays {
  std::array<std::string_view, kGranuleFieldCount> bytes;
  std::shared_ptr<const void> mapping;  ///< empty for 0 scans

  /// The temperatures, scans x 96 x 22.
  std::span<const float> brightness_temperature() const {
    return {reinterpret_cast<const float*>(bytes[0].data()), bytes[0].size() / sizeof(float)};
  }
};

/// A pair decoded in a child: everything but the seven large arrays in
/// `granule` (whose arrays stay empty), those in `arrays`.
struct ReceivedGranule {
  Granule granule;
  GranuleArrays arrays;
};

/// A child that decodes pairs one after another, as decode_granule would.
/// It is started by the first decode() and ended by finish() or when the
/// object goes. A pair that fails, by the child's own message or by the
/// child breaking, ends the child; the next decode() would start another.
class GranuleWorker {
 public:
  GranuleWorker(WorkerSettings worker, std::uint64_t max_elements);
  GranuleWorker(const GranuleWorker&) = delete;
  GranuleWorker& operator=(const GranuleWorker&) = delete;
  /// A child still running is killed: its answers are no longer wanted.
  ~GranuleWorker();

  /// One pair decoded in the child. Failures: decode_granule's messages, a
  /// start failure "{sdr}: cannot start the HDF5 worker {program}: {text}",
  /// and the failure forms of contained_inventory naming the file the
  /// child was working on.
  Result<ReceivedGranule> decode(std::string_view sdr_path, std::string_view geo_path);

  /// Closes the request socket and waits for the child: a failure naming
  /// the file it worked on last when it then exits other than cleanly or
  /// sends more than its answers. Nothing when no child runs.
  Result<void> finish();

 private:
  WorkerSettings worker_;
  std::uint64_t max_elements_;
  std::optional<sl_store::child::Child> child_;
};

/// One pair decoded in a child of its own, as decode_granule would; the
/// same failure forms as contained_inventory, naming the file the child
/// was working on.
Result<Granule> contained_granule(const WorkerSettings& worker, std::string_view sdr_path,
                                  std::string_view geo_path, std::uint64_t max_elements);

}  // namespace sl_atms
