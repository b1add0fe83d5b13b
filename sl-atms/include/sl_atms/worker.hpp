#pragma once
// Contained HDF5 work: every libhdf5 call on an outside file runs in a child
// process, never in the process that writes the outputs. libhdf5 1.10 can
// corrupt its process's heap on a damaged file, so a child that dies, runs
// out of its memory limit or answers malformed is one message naming the
// file, and the parent's state stays sound.
//
// Children are started by spawning the worker program (the sl_atms
// executable itself, or a test or fuzz binary that hands the same internal
// first argument to worker_main) with posix_spawn, never by a bare fork: the
// parent runs worker threads and a forked copy could inherit a lock another
// thread held. A fresh executable starts with no lock held and no libhdf5
// state at all. Every descriptor the parent opens is close-on-exec, so a
// child holds only its own pipe and socket, never another child's. A child
// gets the parent's environment with glibc.malloc.hugetlb=1 added to
// GLIBC_TUNABLES, so its heap takes transparent huge pages.
//
// An inventory is one child per file, its job named by its arguments. A
// decode keeps one child per worker thread (GranuleWorker): the child reads
// the pairs one after another from a request socket on descriptor 4 and
// answers each in turn through descriptor 3, until the socket closes, so it
// pays for its start and for libhdf5's set-up once, not once per pair. A
// decoded pair's large arrays come back as a memory file, sealed against
// change, whose descriptor the child sends over the socket; the parent
// checks its seals and size and maps it instead of copying the values.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sl_atms/granule.hpp"
#include "sl_atms/json.hpp"

namespace sl_atms {

/// The internal first argument that makes the program a worker. It is no
/// command: the usage text, --help and the command words never name it.
inline constexpr std::string_view kWorkerRole = "--internal-hdf5-worker";

/// The address-space limit of every child, 2 GiB. A pair of 768 scans
/// (5 MiB of files, 8.5 MiB of decoded arrays) decodes within 56 MiB of
/// address space, the libraries' own mappings included, and a file within
/// kHdf5FileCap stays well under the limit; a child serving pair after pair
/// keeps at most what its largest pair needed. A damaged file that makes
/// libhdf5 ask for gigabytes gets a failed allocation instead. Builds with
/// AddressSanitizer set no limit, since its shadow memory maps terabytes.
inline constexpr std::uint64_t kWorkerAddressSpace = 2147483648;

/// How the commands reach their worker.
struct WorkerSettings {
  /// The program spawned for each child (main passes /proc/self/exe).
  std::filesystem::path program;
  /// Test hook: called with each child's process id once it runs.
  std::function<void(pid_t)> on_child;
};

/// Whether argv asks for the worker role (argv[1] is kWorkerRole).
bool is_worker_call(int argc, char** argv);

/// The worker role: does the job its arguments name (one inventory, or the
/// pairs its request socket brings until it closes), sends the answers
/// through descriptor 3 and gives the exit status. Called instead of the
/// program's own main when is_worker_call holds.
int worker_main(int argc, char** argv);

/// The inventory record of `file` as pretty JSON text, built in a child.
/// Failures: the inventory's own messages, and "{file}: the HDF5 library
/// failed on this file ({why})" when the child dies by a signal (why:
/// "signal 11"), runs out of memory ("out of memory"), exits otherwise
/// ("exit status 3") or answers malformed ("malformed answer").
Result<std::string> contained_inventory(const WorkerSettings& worker, std::string_view file,
                                        const ToolStamp& stamp);

/// The seven large arrays of a granule decoded in a child: read-only views
/// into the sealed memory the child filled, mapped for as long as `mapping`
/// (or a copy of it) lives.
struct GranuleArrays {
  std::span<const float> brightness_temperature;  ///< scans x 96 x 22
  std::span<const float> latitude, longitude, satellite_zenith, satellite_azimuth,
      solar_zenith;                     ///< scans x 96
  std::span<const double> beam_time;    ///< scans x 96
  std::shared_ptr<const void> mapping;  ///< empty for 0 scans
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
  void end(bool kill_first);

  WorkerSettings worker_;
  std::uint64_t max_elements_;
  pid_t pid_ = -1;
  int answers_ = -1;   // the read end of the child's descriptor 3
  int requests_ = -1;  // the parent's end of the child's descriptor 4
  int status_ = 0;     // the wait status once ended
  std::string last_file_;
};

/// One pair decoded in a child of its own, as decode_granule would; the
/// same failure forms as contained_inventory, naming the file the child
/// was working on.
Result<Granule> contained_granule(const WorkerSettings& worker, std::string_view sdr_path,
                                  std::string_view geo_path, std::uint64_t max_elements);

}  // namespace sl_atms
