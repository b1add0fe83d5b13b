#pragma once
// Contained reads: every netCDF input of the table command (an L2a file, a
// tarball's profile member, netCDF-4 or classic) is opened and read in a
// child process, the contained reader sl_gnssro_reader (sl_store::child),
// never in the process that writes the outputs. libhdf5 1.10 and libnetcdf
// can crash, corrupt their heap, loop or ask for gigabytes on a damaged
// file; a child that dies, passes its memory or time limit or answers
// malformed is one line naming the file, and the parent writes nothing.
// sl_gnssro links neither library: the reading and the child's side of
// this worker (worker_child.cpp) are linked only into the reader.
//
// One child serves a whole run, job after job from its request socket, so
// a run over thousands of files pays for one start. For an L2a file the
// child reads the file once (within the netCDF file cap), takes its digest
// from those bytes and decodes those same bytes: the digest and the rows
// come from one content, whatever happens to the path meanwhile. A tarball
// member whose name makes it a profile candidate goes to the child with
// its bytes, where dataloft's own header check stands before libnetcdf;
// every other member is no profile, told by its name alone.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_obs/gnssro/cdaac_profile.hpp"
#include "sl_obs/gnssro/profile.hpp"
#include "sl_store/child.hpp"

namespace sl_gnssro {

/// How the table command reaches its children: the program spawned (main
/// passes the contained reader of its own build, sl_store::reader, the
/// tests the built reader), its limits and the test hook.
using WorkerSettings = sl_store::child::Settings;

/// The settings of a real run: `program` for the children, the component's
/// limits.
WorkerSettings worker_settings(const std::filesystem::path& program);

/// The child role's job, for sl_store::child::serve: answers the requests
/// of its socket until it closes. The reader's side (worker_child.cpp,
/// linked only into the reader and the tests).
int worker_job(const sl_store::child::Words& words, sl_store::child::Answers& answers);

/// One L2a file as the child read it: its size and digest, and its profile.
struct FileProfile {
  std::uint64_t bytes = 0;
  std::string sha256;
  Profile profile;
};

/// How far ahead the table routes queue jobs for the child: a request
/// holds at most kMaxQueuedJobs jobs and, on the tarball route, less than
/// kMaxQueuedBytes of member names and bytes and one member more.
/// Measured: 300 netCDF-4 members of 47 KB, 0.30-0.39 s a run with 8
/// members a request against 0.41-0.58 s with one; a tarball of 600
/// classic members of 2,000 levels (21 MB), medians of 21 alternating runs
/// on 4 shared cores, 285 ms with 32 members and 4 MiB against 302 ms with
/// 8 and 1 MiB.
inline constexpr std::size_t kMaxQueuedJobs = 32;
inline constexpr std::uint64_t kMaxQueuedBytes = std::uint64_t{4} << 20;

/// Whether a tarball member is decoded in a child: a profile candidate by
/// its name (is_profile_member); every other member is no profile.
bool decoded_in_child(std::string_view name);

/// The run's child. Jobs are queued, and when the first of them is to be
/// answered every job queued so far goes out in one request: the child
/// reads the whole request before it answers, then answers job after job
/// while the parent turns each answer into rows, so the two work side by
/// side; and since the parent sends only to a child that has answered
/// everything sent before, neither can block the other for good (a child
/// waits only for the parent to read its answers). Answers come back in
/// the order the jobs were queued; each job's CPU time counts from when the
/// parent waits for its answer. The child is started with the first job
/// queued and kept for the next. A job whose answer is a failure ends the request: a
/// member the reader refuses retires the child (a damaged file may have
/// left the library's state unsound), and the jobs after it go out again
/// to a new one.
class ProfileWorker {
 public:
  explicit ProfileWorker(WorkerSettings settings);
  ProfileWorker(const ProfileWorker&) = delete;
  ProfileWorker& operator=(const ProfileWorker&) = delete;
  /// A child still running is killed: its answers are no longer wanted.
  ~ProfileWorker();

  /// Queues an L2a file: the child reads it once, hashes it and decodes
  /// those bytes.
  void queue_file(const std::string& path);
  /// Queues a tarball member (decoded_in_child); `label` names it in the
  /// child's failure lines ("{tarball}: member {name}").
  void queue_member(std::string label, std::string_view name, std::string_view bytes);
  /// Jobs queued whose answers were not taken yet.
  std::size_t queued() const { return sent_.size() + waiting_.size(); }

  /// The answer to the oldest job, a file: its size, digest and profile.
  /// Failures: "cannot read {file}: {why}", the messages of
  /// read_profile_bytes (each naming the file), the child's failure lines
  /// ("{file}: the HDF5 library failed on this file (signal 11)", "... did
  /// not finish within 10 s of CPU time", "... made no progress for 300 s"), and "{file}: cannot
  /// start the HDF5 worker {program}: {why}".
  Result<FileProfile> file_answer();
  /// The answer to the oldest job, a member, as read_cdaac_profile decodes
  /// it (its refusals are the Unreadable outcome). A member that ends its
  /// child (a signal, the time or memory limit, a malformed answer) is
  /// Unreadable too, with the child's failure line; fails only when the
  /// child could not start or was ended by what is no doing of the member
  /// ("was ended from outside", "cannot write its answer"), which end the
  /// run.
  Result<CdaacOutcome> member_answer();

  /// One file, queued and answered.
  Result<FileProfile> read_file(const std::string& path);
  /// One member, decoded in a child when decoded_in_child, else no profile.
  Result<CdaacOutcome> read_member(std::string_view label, std::string_view name,
                                   std::string_view bytes);

  /// Closes the child's socket and waits for it (every job answered): a
  /// failure line naming the file it worked on last when it then ends other
  /// than cleanly. Nothing to do when no child runs.
  Result<void> finish();

 private:
  struct Job {
    char kind;            // 'F' file, 'C' member
    std::string label;    // names the job in failure lines
    std::string payload;  // the path, or the member's name and bytes
    bool last = false;    // the last job of its request
  };
  /// Starts the child when none runs, as a job is queued: its start (the
  /// libraries loaded) overlaps the reading of the jobs after it. Measured
  /// (the tarball of kMaxQueuedJobs): 285 ms a run against 306 ms starting
  /// it with the first request.
  void start_early();
  /// The child that answers the oldest job, its time limit started; every
  /// waiting job goes out first when none is on its way.
  Result<sl_store::child::Child*> answering();
  /// The oldest job's answer was a failure message: the rest of its
  /// request was not answered.
  void request_ended();
  /// The failure of a job whose answer was cut short or malformed: the
  /// child is killed and no job is left (the run ends).
  sl_nexrad::s3::Error failed();
  /// The same for a member, when the member did it (a fault, a limit, a
  /// malformed answer): the member is unreadable with that line, and the
  /// jobs after it go to a new child. Anything else ends the run.
  Result<CdaacOutcome> member_failed();

  WorkerSettings settings_;
  std::optional<sl_store::child::Child> child_;
  std::deque<Job> sent_;     // sent, in the order of their answers
  std::deque<Job> waiting_;  // queued, not sent yet
  std::string request_;      // the request being sent
};

}  // namespace sl_gnssro
