#pragma once
// Contained children: work on an outside file that a library may crash on,
// corrupt its heap with or loop on (libhdf5, libnetcdf on netCDF-4) runs in
// a child process, never in the process that writes the outputs. A child
// that dies, runs out of its memory limit, answers malformed or does not
// answer in time is one line naming the file, and the parent's state stays
// sound.
//
// A child is the program's own executable (or a test or fuzz binary that
// serves the same role), spawned with posix_spawn and an internal first
// argument, never forked: the parent may run threads, and a forked copy
// could inherit a lock another thread held. A fresh executable starts with
// no lock held and no library state at all. Every descriptor the parent
// opens is close-on-exec, so a child holds only its own pipe and socket.
// The child gets standard input, output and error on /dev/null, the answer
// pipe as descriptor 3 and a request socket as descriptor 4, an
// address-space limit, a CPU-time limit and no core file.
//
// A child never outlives its run: it asks the kernel for SIGKILL when the
// thread that spawned it ends (and checks that its parent is still the
// process that spawned it, which closes the race with a parent that died
// first), and its CPU limit ends it should it loop on its own. It keeps out
// of the terminal's signals: it runs in a process group of its own and
// ignores SIGINT, SIGHUP, SIGTERM and SIGQUIT, so the parent decides. The
// parent registers each child with the cleanup registry, whose handler
// kills the children when a signal ends the run; a signal the parent
// ignores (as under nohup) leaves the whole run going.
//
// A job's limits follow the size of the input it reads: its time grows
// from a floor by a figure per MiB up to the cap, and its address space may
// grow by a floor plus a multiple of the input's size beyond what the child
// held when the job began, within the child's own cap. A damaged 12 KB file
// that makes a library loop or allocate is thus refused within seconds and
// a few hundred MiB, while a real input of any size up to the read cap
// keeps the room it needs.
//
// Requests and answers travel as frames: one kind byte, the payload length
// as 8 little-endian bytes, the payload. Each job's answer ends with a 'Z'
// frame; what the other kinds mean is the caller's. A long-lived child
// reads job after job from its request socket until it closes, so it pays
// for its start and for the library's set-up once. Large arrays come back
// as a memory file sealed against change, whose descriptor the child sends
// over the socket; the parent checks its seals and size and maps it.
//
// Every wait of the parent for an answer is bounded by the job's time
// limit: a child that stops, sleeps or loops is killed when it passes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sl_store/cleanup.hpp"

namespace sl_store::child {

/// The internal first argument that makes a program a contained child. It
/// is no command: usage texts, --help and command words never name it.
inline constexpr std::string_view kRole = "--internal-contained-child";

/// The default address-space limit of a child, 2 GiB: far above what a
/// real input needs (each caller states its own figure), low enough that a
/// damaged file that makes a library ask for gigabytes gets a failed
/// allocation. Builds with AddressSanitizer set no limit, since its shadow
/// memory maps terabytes.
inline constexpr std::uint64_t kAddressSpace = std::uint64_t{2} << 30;

/// The default time a child has for one job, 120 s. The largest real inputs
/// (a 1 GiB file read, hashed and decoded) take a few seconds even under
/// the sanitizers on a loaded machine; a child past this limit is looping
/// or stopped.
inline constexpr std::chrono::milliseconds kTimeLimit{120'000};

/// The time a job has whatever the size of its input, 10 s: a small file
/// is read and decoded in milliseconds, a loaded machine under the
/// sanitizers takes a few hundred; a child past it on a small file loops.
inline constexpr std::chrono::milliseconds kTimeFloor{10'000};
/// The time a job gains per whole MiB of its input, 250 ms, so a 396 MB
/// granule has 104 s and a 1 GiB input the cap. That allows 4 MiB/s where
/// the readers hash and decode at tens to hundreds of MB/s (the 1.3 MB
/// granule of 25,000,000 deflated vectors took 1.2 s alone, 7 s on a
/// loaded machine); each job keeps the floor on top.
inline constexpr std::chrono::milliseconds kTimePerMiB{250};

/// The address space a job may add to what its child held when it began,
/// whatever the size of its input: 512 MiB. The size of a compressed file
/// says little of what it holds: a DMW granule of 1.3 MB with 25,000,000
/// vectors (deflated) peaked at 397 MiB of address space in its child, and
/// 256 MiB refused it; a damaged file of 513 bytes that makes libnetcdf
/// allocate for ever is refused at about 550 MB.
inline constexpr std::uint64_t kGrowthFloor = std::uint64_t{512} << 20;
/// The address space a job may add per byte of its input, beyond the
/// floor: 4, room for the input's bytes and three copies (a reader that
/// holds its file's bytes opens them as an in-memory image). The DMW
/// granule reader takes 6 (kGranuleGrowthPerByte).
inline constexpr std::uint64_t kGrowthPerByte = 4;

/// Exit statuses of a child that ends on its own other than cleanly.
inline constexpr int kOutOfMemoryStatus = 3;
inline constexpr int kBadCallStatus = 4;
inline constexpr int kUnsentStatus = 5;
/// A child whose own write (its answer's memory file) failed exits with
/// kWriteFailedStatus + errno (an errno below 128; 127, kNotLoadedStatus,
/// is never one, since errno 63 is no write's): a file-size limit or a full
/// disk is no fault of the file it read.
inline constexpr int kWriteFailedStatus = 64;
/// The exit status of a program that could not be loaded at all (the
/// dynamic loader's, or a shell's for a program it cannot run).
inline constexpr int kNotLoadedStatus = 127;

/// A frame's kind and payload length.
struct FrameHead {
  char kind = 0;
  std::uint64_t length = 0;
};

/// How a program reaches its children.
struct Settings {
  /// The program spawned for each child. Mains pass /proc/self/exe, which
  /// is taken to mean the program's own executable: when the program was
  /// started through the dynamic loader, that link names the loader, and
  /// the executable is found by the file its code was mapped from.
  std::filesystem::path program;
  /// The address-space limit each child sets for itself.
  std::uint64_t address_space = kAddressSpace;
  /// The most time a child has for one job (tests shorten it): the cap of
  /// time_for.
  std::chrono::milliseconds time_limit = kTimeLimit;
  /// A job's time: time_floor + time_per_mib per whole MiB of its input,
  /// at most time_limit.
  std::chrono::milliseconds time_floor = kTimeFloor;
  std::chrono::milliseconds time_per_mib = kTimePerMiB;
  /// The contained library as failure lines name it: "{file}: the HDF5
  /// library failed on this file (signal 11)".
  std::string library = "HDF5";
  /// Whether the children's heap takes transparent huge pages
  /// (glibc.malloc.hugetlb=1 added to any GLIBC_TUNABLES already set), for
  /// children that fault in tens of MiB of fresh heap per job.
  bool huge_pages = false;
  /// Test hook: called with each child's process id once it runs.
  std::function<void(pid_t)> on_child;
};

/// A failure: one line that names the file or job it concerns.
using Failure = std::string;

/// The time limit of a job on an input of `bytes` bytes:
/// min(time_limit, time_floor + time_per_mib * floor(bytes / MiB)).
std::chrono::milliseconds time_for(const Settings& settings, std::uint64_t bytes);

/// The address space a job on an input of `bytes` bytes may add:
/// floor + per_byte * bytes (saturating).
std::uint64_t growth_for(std::uint64_t bytes, std::uint64_t floor = kGrowthFloor,
                         std::uint64_t per_byte = kGrowthPerByte);

/// The size of the file at `path`, as a job's limits take it: 0 when it
/// cannot be known (the job then has the floors, and its read says why).
std::uint64_t input_size(std::string_view path);

/// What the parent settled on for a program to spawn: the program itself,
/// or a failure "cannot start the contained reader: {why}" when it is
/// /proc/self/exe and the own executable cannot be found.
std::expected<std::filesystem::path, std::string> spawned_program(
    const std::filesystem::path& program);

void put_u64(std::string& out, std::uint64_t value);
std::uint64_t get_u64(const char* p);

// ---- the child's side ----

/// Whether argv asks for the child role: argv[1] is kRole and descriptor 3
/// is a pipe (so a user who types the word gets an ordinary usage error).
bool is_child_call(int argc, char** argv);

/// The answers of a child, written to descriptor 3. After a failed write
/// every later one is skipped and ok() is false.
class Answers {
 public:
  /// Answers whose child may spend `cpu_seconds` of CPU from one frame to
  /// the next (0: no limit of its own).
  explicit Answers(std::uint64_t cpu_seconds = 0) : cpu_seconds_(cpu_seconds) {}
  /// One whole frame.
  void frame(char kind, std::string_view payload);
  /// A frame's head alone; the payload follows through bytes().
  void head(char kind, std::uint64_t length);
  void bytes(std::string_view payload);
  /// A frame whose payload is the raw bytes of `values`.
  template <class T>
  void values(char kind, std::span<const T> values) {
    const std::string_view raw(reinterpret_cast<const char*>(values.data()), values.size_bytes());
    frame(kind, raw);
  }
  /// The parts, in order, in one memory file sealed against any change: an
  /// 'M' frame, then the file's descriptor over the request socket.
  void memory(std::span<const std::string_view> parts);
  bool ok() const { return ok_; }
  /// The exit status for answers that could not all be written:
  /// kWriteFailedStatus + errno when the child's own memory file refused
  /// a write, kOutOfMemoryStatus when it found no memory, else
  /// kUnsentStatus.
  int unsent_status() const;
  /// Moves the CPU limit on: the child may spend its allowance from now.
  void rearm() const;

 private:
  std::uint64_t cpu_seconds_ = 0;
  bool ok_ = true;
  int write_errno_ = 0;  // the memory file's write failure
};

/// In the child: from now on the address space may grow by at most `room`
/// bytes beyond what it holds, within the limit the parent set. A job
/// calls it once it knows the size of its input (growth_for). Builds with
/// AddressSanitizer set no limit.
void limit_growth(std::uint64_t room);

/// A job's words: argv after the role, the address limit, the parent's
/// process id and the CPU limit.
using Words = std::vector<std::string>;

/// The child role's main: asks for SIGKILL when its parent goes and ends
/// at once when the process that spawned it is already gone, ignores the terminal's
/// signals (and SIGPIPE, SIGXFSZ: a failed write is an error), sets the
/// address and CPU limits the parent passed, turns core files off, runs
/// `job` with the words and gives the exit status (kOutOfMemoryStatus when
/// an allocation fails, kBadCallStatus for a call without the limits or
/// from a parent that is gone, Answers::unsent_status when an answer could
/// not be written). The CPU limit counts from each answer frame, so a
/// child that serves many jobs is held to it per job, not for its life.
int serve(int argc, char** argv, const std::function<int(const Words&, Answers&)>& job);

/// The request loop of a long-lived child: each request frame (at most
/// `max_request` bytes) is handed to `handle`, then a 'Z' frame ends its
/// answer. Ends with 0 when the socket closes, kBadCallStatus for a request
/// `handle` refuses (false) or one too long, Answers::unsent_status when
/// an answer could not be written.
int serve_requests(Answers& answers, std::uint64_t max_request,
                   const std::function<bool(char kind, const std::string& payload)>& handle);

// ---- the parent's side ----

/// A memory file the child handed over, mapped read-only.
struct Mapping {
  const void* data = nullptr;
  std::uint64_t size = 0;
  std::shared_ptr<const void> keep;  ///< unmaps when the last copy goes
};

/// One running child, killed and reaped when the object goes.
class Child {
 public:
  /// Spawns the program in the child role with `words`; `label` names the
  /// job in the failures "{label}: cannot start the {library} worker
  /// {program}: {os error}" and "{label}: cannot start the contained
  /// reader: {why}" (spawned_program).
  static std::expected<Child, Failure> start(const Settings& settings, const Words& words,
                                             std::string_view label);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  /// Starts a job on `file`, an input of `bytes` bytes: its answers must
  /// all arrive within time_for(bytes) from now, and failure lines name
  /// `file`.
  void begin(std::string_view file, std::uint64_t bytes);
  /// The file later failure lines name (a job may move on to another one).
  void working_on(std::string_view file) { file_ = file; }
  const std::string& file() const { return file_; }

  /// Sends one request frame within the job's time limit from now (the
  /// child may be stopped and read nothing); false when the child is gone
  /// (its answer or its status then tells what happened) or the time
  /// passed (fail() then says so).
  bool request(char kind, std::string_view payload);

  /// The next answer frame's head; nothing at the end of the pipe or when
  /// the time limit passed.
  std::optional<FrameHead> head();
  /// Exactly `n` bytes of answer; false at the end or past the time limit.
  bool exact(void* to, std::size_t n);
  /// A payload of `length` bytes, the buffer growing with what arrives.
  bool text(std::uint64_t length, std::string& out);
  /// A payload of values, `length` bytes (a whole number of values, at most
  /// `max_values`), the list growing with what arrives.
  template <class T>
  bool values(std::uint64_t length, std::uint64_t max_values, std::vector<T>& out) {
    if (length % sizeof(T) != 0 || length / sizeof(T) > max_values) return false;
    const std::uint64_t n = length / sizeof(T);
    constexpr std::size_t kStep = (std::size_t{1} << 20) / sizeof(T);
    out.clear();
    while (out.size() < n) {
      const std::size_t at = out.size();
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, n - at));
      out.resize(at + step);
      if (!exact(out.data() + at, step * sizeof(T))) return false;
    }
    return true;
  }
  /// The 'Z' frame that closes an answer.
  bool closing();
  /// The memory file an 'M' frame announced (read that frame first): mapped
  /// once it shows it is sealed against any change and holds exactly
  /// `bytes` bytes. Nothing when anything is amiss; throws std::bad_alloc
  /// when the mapping finds no memory.
  std::optional<Mapping> memory(std::uint64_t bytes);

  /// Ends a job whose answer was cut short or malformed: the child is
  /// killed and the failure line names the file: "did not finish within
  /// {N} s" past the time limit (or the child's CPU limit), else "failed on
  /// this file ({why})" with why "signal N" (a fault: SIGSEGV, SIGBUS,
  /// SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS), "out of memory", "exit
  /// status N" or "malformed answer". What is no doing of the file says so
  /// instead: "{file}: the {library} worker was ended from outside (signal
  /// N)" for any other signal the parent did not send, "{file}: the
  /// {library} worker cannot write its answer: {os error}", "{file}: cannot
  /// start the {library} worker {program}: exit status 127".
  Failure fail();
  /// Whether the last failure (fail or finish) was the file's doing: its
  /// own fault, memory or time limit, or a malformed answer.
  bool file_at_fault() const { return file_at_fault_; }
  /// Closes the request socket and waits for the child to exit: nothing
  /// when it exits cleanly with nothing more to say, else the failure line.
  std::optional<Failure> finish();
  /// Whether the child still runs (neither failed nor finished).
  bool running() const { return pid_ > 0; }

 private:
  Child(const Settings& settings, pid_t pid, int answers, int requests);
  bool wait_readable();
  int reap(bool kill_first);
  std::optional<int> ended_status();
  Failure verdict(int status, bool refused);
  Failure timed_out();
  void close_all();

  std::string library_;
  std::string program_;
  Settings limits_;                    // the time rule (the hook cleared)
  std::chrono::milliseconds limit_{};  // the job's time limit
  cleanup::Entry registered_;          // killed by a terminating signal
  pid_t pid_ = -1;
  int answers_ = -1;
  int requests_ = -1;
  std::string file_;
  std::chrono::steady_clock::time_point deadline_{};
  bool ended_ = false;      // the answer pipe ended
  bool timed_out_ = false;  // the job passed its time limit
  bool stuck_ = false;      // a request could not be sent in time
  bool file_at_fault_ = true;
};

/// "{file}: the {library} library failed on this file ({why})".
Failure failed_on(std::string_view library, std::string_view file, std::string_view why);

}  // namespace sl_store::child
