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
// ignores SIGINT, SIGHUP, SIGTERM and SIGQUIT, which stay blocked from its
// first instruction until they are ignored, so the parent decides. The
// parent registers each child with the cleanup registry, whose handler
// kills the children when a signal ends the run; a signal the parent
// ignores (as under nohup) leaves the whole run going. Job control reaches
// the children through the parent: Ctrl-Z stops them before it stops the
// parent, and the parent's continuing continues them.
//
// A job's limits count the child's own work, never the parent's clock: a
// loaded or paused machine slows a job down but makes it no more
// expensive. Each job starts from a floor (CPU time, and address space
// beyond what the child held when the job began), and what the job states
// it will hold (its input read whole, the arrays whose checked dimensions
// it is about to read) earns it more room: time per MiB up to the cap,
// address space per byte within the child's own limit. A damaged file that
// makes a library loop or allocate is thus refused within seconds of CPU
// and a few hundred MiB, while a valid file at any size the readers' caps
// admit keeps the room its arrays need, however slow the machine. A child
// that makes no progress at all (blocked, deadlocked, stopped by someone
// else) is ended by a wall-clock backstop of minutes, which counts no time
// during which the parent itself was stopped.
//
// Requests and answers travel as frames: one kind byte, the payload length
// as 8 little-endian bytes, the payload. Each job's answer ends with a 'Z'
// frame; what the other kinds mean is the caller's. A long-lived child
// reads job after job from its request socket until it closes, so it pays
// for its start and for the library's set-up once. Large arrays come back
// as a memory file sealed against change, whose descriptor the child sends
// over the socket; the parent checks its seals and size and maps it.
//
// The component lives in three files: the wire both sides speak
// (child_wire.cpp), the child's loop and limits (child_serve.cpp) and the
// parent's Child (child.cpp).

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
#include "sl_store/files.hpp"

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

/// The most CPU time a child has for one job, 120 s: the cap of time_for.
/// The largest inputs the caps admit (a 1 GiB file read and hashed, arrays
/// of 25,000,000 values decompressed) take a few seconds of CPU, ten times
/// that under the sanitizers; a child past the cap loops.
inline constexpr std::chrono::milliseconds kTimeLimit{120'000};

/// The CPU time a job has whatever it states, 10 s: a small file is read
/// and decoded in milliseconds of CPU, a few hundred under the sanitizers;
/// a child past it on a file that stated little loops.
inline constexpr std::chrono::milliseconds kTimeFloor{10'000};
/// The CPU time a job gains per whole MiB it states it will hold, 100 ms,
/// so 1 GiB stated earns 102 s. Measured: an L2a file at the level cap
/// (25,000,000 levels, 1 GB of arrays, deflated and shuffled into 6 MB)
/// took its child 27 s of CPU, its limit being 105.9 s; each job keeps the
/// floor on top.
inline constexpr std::chrono::milliseconds kTimePerMiB{100};

/// The address space a job may add to what its child held when it began,
/// whatever it states: 512 MiB. A DMW granule of 1.3 MB with 25,000,000
/// vectors (read slab by slab) peaked at 397 MiB of address space in its
/// child; a damaged file of 513 bytes that makes libnetcdf allocate for
/// ever is refused at about 550 MB.
inline constexpr std::uint64_t kGrowthFloor = std::uint64_t{512} << 20;
/// The address space a job may add per byte it states, beyond the floor:
/// 4, room for an input's bytes and three copies (a reader that holds its
/// file's bytes opens them as an in-memory image), or for an array and the
/// library's buffers beside it. The DMW granule reader takes 6
/// (kGranuleGrowthPerByte).
inline constexpr std::uint64_t kGrowthPerByte = 4;

/// How long a child may make no progress at all (no CPU time spent, no
/// answer) while its parent waits for it: 5 minutes. A child that is
/// blocked, deadlocked or stopped by someone else is ended then; a child on
/// the busiest machine spends some CPU every few seconds, and the time the
/// parent itself was stopped does not count.
inline constexpr std::chrono::milliseconds kBackstop{300'000};

/// Exit statuses of a child that ends on its own other than cleanly.
inline constexpr int kOutOfMemoryStatus = 3;
inline constexpr int kBadCallStatus = 4;
inline constexpr int kUnsentStatus = 5;
/// A child whose CPU limit (the kernel's SIGXCPU) ended its job.
inline constexpr int kCpuLimitStatus = 6;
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
  /// A job's CPU time: time_floor + time_per_mib per whole MiB it states,
  /// at most time_limit (tests shorten them).
  std::chrono::milliseconds time_limit = kTimeLimit;
  std::chrono::milliseconds time_floor = kTimeFloor;
  std::chrono::milliseconds time_per_mib = kTimePerMiB;
  /// A job's address space beyond what its child held when it began:
  /// growth_floor + growth_per_byte per byte it states.
  std::uint64_t growth_floor = kGrowthFloor;
  std::uint64_t growth_per_byte = kGrowthPerByte;
  /// How long a child may make no progress (tests shorten it).
  std::chrono::milliseconds backstop = kBackstop;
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

/// The CPU time of a job that stated `bytes` bytes:
/// min(time_limit, time_floor + time_per_mib * floor(bytes / MiB)).
std::chrono::milliseconds time_for(const Settings& settings, std::uint64_t bytes);

/// The address space a job that stated `bytes` bytes may add:
/// floor + per_byte * bytes (saturating).
std::uint64_t growth_for(std::uint64_t bytes, std::uint64_t floor = kGrowthFloor,
                         std::uint64_t per_byte = kGrowthPerByte);

/// What the parent settled on for a program to spawn: the program itself,
/// or a failure "cannot start the contained reader: {why}" when it is
/// /proc/self/exe and the own executable cannot be found.
std::expected<std::filesystem::path, std::string> spawned_program(
    const std::filesystem::path& program);

void put_u64(std::string& out, std::uint64_t value);
std::uint64_t get_u64(const char* p);

// ---- the child's side (child_serve.cpp) ----

/// Whether argv asks for the child role: argv[1] is kRole and descriptor 3
/// is a pipe (so a user who types the word gets an ordinary usage error).
bool is_child_call(int argc, char** argv);

/// The answers of a child, written to descriptor 3. After a failed write
/// every later one is skipped and ok() is false.
class Answers {
 public:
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
  /// Tells the parent the job's stated total (at a frame's boundary, now
  /// or before the next head).
  void tell_stated(std::uint64_t total);
  /// Tells the parent the child serves now, and what its start cost.
  void tell_started(std::uint64_t cpu_ms);

 private:
  void send_stated();

  bool ok_ = true;
  int write_errno_ = 0;       // the memory file's write failure
  std::uint64_t due_ = 0;     // payload bytes the current frame still owes
  std::uint64_t stated_ = 0;  // the total to tell the parent
  bool stated_unsent_ = false;
};

/// In a child: a new job begins here, with the floors of its time and
/// address space. serve() and serve_requests() call it for each job they
/// run; a request that carries several jobs calls it between them.
void next_job();

/// In a child: the job is about to hold `bytes` more bytes that its input
/// states or is (a file read whole, an array whose dimensions passed the
/// reader's caps), so its time and address space grow by what that earns
/// (time_for, growth_for) and the parent is told. Anywhere else (a reader
/// running in the program itself) it does nothing.
void stated(std::uint64_t bytes);

/// In a child: the file at `path` read whole (at most `cap` bytes), its
/// size stated. The errors of sl_store::files::read_file.
std::expected<std::string, files::ReadError> read_input(const std::filesystem::path& path,
                                                        std::uint64_t cap);

/// A job's words: argv after the role and the limits.
using Words = std::vector<std::string>;

/// The child role's main: asks for SIGKILL when its parent goes and ends
/// at once when the process that spawned it is already gone, ignores the
/// terminal's signals (and SIGPIPE, SIGXFSZ: a failed write is an error),
/// sets the address, CPU and core limits the parent passed, runs `job`
/// with the words as one job (next_job) and gives the exit status
/// (kOutOfMemoryStatus when an allocation fails, kCpuLimitStatus past the
/// CPU limit, kBadCallStatus for a call without the limits or from a
/// parent that is gone, Answers::unsent_status when an answer could not be
/// written). A SIGXCPU sent from outside ends the child by that signal.
int serve(int argc, char** argv, const std::function<int(const Words&, Answers&)>& job);

/// The request loop of a long-lived child: each request frame (at most
/// `max_request` bytes) is a new job (next_job) handed to `handle`, then a
/// 'Z' frame ends its answer. Ends with 0 when the socket closes,
/// kBadCallStatus for a request `handle` refuses (false) or one too long,
/// Answers::unsent_status when an answer could not be written.
int serve_requests(Answers& answers, std::uint64_t max_request,
                   const std::function<bool(char kind, const std::string& payload)>& handle);

// ---- the parent's side (child.cpp) ----

/// A memory file the child handed over, mapped read-only.
struct Mapping {
  const void* data = nullptr;
  std::uint64_t size = 0;
  std::shared_ptr<const void> keep;  ///< unmaps when the last copy goes
};

/// A descriptor, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

/// A spawned child process, registered with the cleanup registry while it
/// may be signalled; killed and reaped when it goes.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid), registered_(cleanup::Entry::process(pid)) {}
  Process(Process&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), registered_(std::move(other.registered_)) {}
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { reap(true); }

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }
  /// Ends the process (killed first when asked; a stopped one dies of
  /// SIGKILL all the same) and gives its wait status. The registry forgets
  /// it before it is reaped, so that a signal handler never signals
  /// another process that took its id.
  int reap(bool kill_first);
  /// The wait status of a process seen to have exited, reaped; nothing
  /// while it runs.
  std::optional<int> exited();

 private:
  pid_t pid_ = -1;
  cleanup::Entry registered_;
};

/// One running child, killed and reaped when the object goes.
class Child {
 public:
  /// Spawns the program in the child role with `words`; `label` names the
  /// job in the failures "{label}: cannot start the {library} worker
  /// {program}: {os error}" (or the descriptor or process limit that is
  /// too low) and "{label}: cannot start the contained reader: {why}"
  /// (spawned_program).
  static std::expected<Child, Failure> start(const Settings& settings, const Words& words,
                                             std::string_view label);

  /// Starts a job on `file`: its CPU time counts from now, from the floor,
  /// and grows with what the child states for it; failure lines name
  /// `file`.
  void begin(std::string_view file);
  /// The file later failure lines name (a job may move on to another one).
  void working_on(std::string_view file) { file_ = file; }
  const std::string& file() const { return file_; }

  /// Sends one request frame (the child may be stopped and read nothing);
  /// false when the child is gone (its answer or its status then tells
  /// what happened) or it passed a limit while it read nothing (fail()
  /// then says so).
  bool request(char kind, std::string_view payload);

  /// The next answer frame's head; nothing at the end of the pipe or past a
  /// limit.
  std::optional<FrameHead> head();
  /// Exactly `n` bytes of answer; false at the end or past a limit.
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
  /// {N} s of CPU time" past the job's CPU time (the parent's count or the
  /// child's own limit), else "failed on this file ({why})" with why
  /// "signal N" (a fault: SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL,
  /// SIGTRAP, SIGSYS), "out of memory", "exit status N" or "malformed
  /// answer". What is no doing of the file says so instead: "{file}: the
  /// {library} worker made no progress for {N} s" (the backstop), "{file}:
  /// the {library} worker was ended from outside (signal N)" for any other
  /// signal the parent did not send, "{file}: the {library} worker cannot
  /// write its answer: {os error}", "{file}: cannot start the {library}
  /// worker {program}: exit status 127".
  Failure fail();
  /// Whether the last failure (fail or finish) was the file's doing: its
  /// own fault, memory or time limit, or a malformed answer.
  bool file_at_fault() const { return file_at_fault_; }
  /// Closes the request socket and waits for the child to exit: nothing
  /// when it exits cleanly with nothing more to say, else the failure line.
  std::optional<Failure> finish();
  /// Whether the child still runs (neither failed nor finished).
  bool running() const { return static_cast<bool>(process_); }

 private:
  enum class Limit { kNone, kTime, kStalled };

  Child(const Settings& settings, Process process, Descriptor answers, Descriptor requests);
  bool wait_for(int fd, short events);
  bool past_a_limit();
  std::optional<int> ended_status();
  Failure verdict(int status, bool refused);
  Failure timed_out();
  Failure stalled();
  bool read_stated();
  bool read_started();
  bool drained();

  Settings limits_;  // the figures (the hook cleared)
  Process process_;
  Descriptor answers_;
  Descriptor requests_;
  std::string file_;
  std::chrono::milliseconds cpu_allowed_{};  // the job's CPU time so far
  std::uint64_t cpu_at_begin_ = 0;           // the child's CPU ticks when the job began
  std::uint64_t cpu_seen_ = 0;               // its ticks at the last look
  std::uint64_t start_ticks_ = 0;            // what the child's start took
  bool started_ = false;                     // the child said it serves
  std::chrono::milliseconds idle_{};         // time without progress, parent running
  bool ended_ = false;                       // the answer pipe ended
  // Answer bytes read from the pipe and not taken yet (from inbox_at_ on):
  // one read takes many frames, and a read is tried before any poll.
  // Measured: a tarball of 600 classic members through sl_gnssro's reader,
  // 23 reads and 20 polls a member frame by frame; medians of 21
  // alternating runs on 4 shared cores, 285 ms a run against 309 ms.
  static constexpr std::size_t kInboxBytes = 64 << 10;
  std::string inbox_;
  std::size_t inbox_at_ = 0;
  Limit passed_ = Limit::kNone;  // the limit the job passed
  bool file_at_fault_ = true;
};

/// "{file}: the {library} library failed on this file ({why})".
Failure failed_on(std::string_view library, std::string_view file, std::string_view why);

}  // namespace sl_store::child
