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
// address-space limit and no core file.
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

/// Exit statuses of a child that ends on its own other than cleanly.
inline constexpr int kOutOfMemoryStatus = 3;
inline constexpr int kBadCallStatus = 4;
inline constexpr int kUnsentStatus = 5;

/// A frame's kind and payload length.
struct FrameHead {
  char kind = 0;
  std::uint64_t length = 0;
};

/// How a program reaches its children.
struct Settings {
  /// The program spawned for each child (main passes /proc/self/exe).
  std::filesystem::path program;
  /// The address-space limit each child sets for itself.
  std::uint64_t address_space = kAddressSpace;
  /// The time a child has for one job (tests shorten it).
  std::chrono::milliseconds time_limit = kTimeLimit;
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

 private:
  bool ok_ = true;
};

/// A job's words: argv after the role and the address limit.
using Words = std::vector<std::string>;

/// The child role's main: sets the address limit the parent passed, turns
/// core files off, runs `job` with the words and gives the exit status
/// (kOutOfMemoryStatus when an allocation fails, kBadCallStatus for a call
/// without the limit, kUnsentStatus when an answer could not be written).
int serve(int argc, char** argv, const std::function<int(const Words&, Answers&)>& job);

/// The request loop of a long-lived child: each request frame (at most
/// `max_request` bytes) is handed to `handle`, then a 'Z' frame ends its
/// answer. Ends with 0 when the socket closes, kBadCallStatus for a request
/// `handle` refuses (false) or one too long, kUnsentStatus when an answer
/// could not be written.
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
  /// job in the failure "{label}: cannot start the {library} worker
  /// {program}: {os error}".
  static std::expected<Child, Failure> start(const Settings& settings, const Words& words,
                                             std::string_view label);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  /// Starts a job on `file`: its answers must all arrive within the time
  /// limit from now, and failure lines name `file`.
  void begin(std::string_view file);
  /// The file later failure lines name (a job may move on to another one).
  void working_on(std::string_view file) { file_ = file; }
  const std::string& file() const { return file_; }

  /// Sends one request frame; false when the child is gone (its answer or
  /// its status then tells what happened).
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
  /// {N} s" past the time limit, else "failed on this file ({why})" with why
  /// "signal N", "out of memory", "exit status N" or "malformed answer".
  Failure fail();
  /// Closes the request socket and waits for the child to exit: nothing
  /// when it exits cleanly with nothing more to say, else the failure line.
  std::optional<Failure> finish();
  /// Whether the child still runs (neither failed nor finished).
  bool running() const { return pid_ > 0; }

 private:
  Child(const Settings& settings, pid_t pid, int answers, int requests);
  bool wait_readable();
  int reap(bool kill_first);
  Failure verdict(int status, bool refused) const;
  void close_all();

  std::string library_;
  std::chrono::milliseconds limit_{};
  pid_t pid_ = -1;
  int answers_ = -1;
  int requests_ = -1;
  std::string file_;
  std::chrono::steady_clock::time_point deadline_{};
  bool ended_ = false;      // the answer pipe ended
  bool timed_out_ = false;  // the job passed its time limit
};

/// "{file}: the {library} library failed on this file ({why})".
Failure failed_on(std::string_view library, std::string_view file, std::string_view why);

}  // namespace sl_store::child
