#pragma once
// A real program started in the background, for faults that need a process
// of their own: a signal while it runs, a file-size limit. Its standard
// output and error go to files, so it never blocks on a full pipe; every
// wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sl_testing {

/// How a child is started.
struct ChildSettings {
  std::optional<std::uint64_t> file_size_limit;  ///< RLIMIT_FSIZE in bytes
  /// Standard output goes to this file (opened for writing, made and
  /// truncated when it is a regular file: "/dev/full" works) instead of
  /// one the test reads back; ChildEnd::out is then empty.
  std::optional<std::filesystem::path> stdout_path{};
  /// Signals the program starts with ignored (as `nohup` leaves SIGHUP).
  std::vector<int> ignored_signals = {};
  /// Whether the program leads a process group of its own (as a shell's
  /// job does), so a test can signal the whole group.
  bool own_process_group = false;
};

/// How a child ended and what it wrote.
struct ChildEnd {
  bool exited = false;  ///< false: ended by a signal (or not seen to end)
  int code = -1;        ///< the exit status, or the signal's number
  std::string out;
  std::string err;
};

/// A started program; killed (SIGKILL) and reaped when destroyed still running.
class Child {
 public:
  /// Starts `argv[0]` with no standard input and the settings.
  Child(const std::vector<std::string>& argv, const ChildSettings& settings = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  /// Sends a signal.
  void signal(int sig) const;
  /// What it wrote to standard error so far.
  std::string err_so_far() const;
  /// Waits at most `timeout` for the end; a child still running then is
  /// killed, reaped and reported as not exited, and the test fails.
  ChildEnd wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;  ///< where its output goes
};

/// Runs `argv` to its end (bounded as Child::wait) with the settings.
ChildEnd run_child(const std::vector<std::string>& argv, const ChildSettings& settings = {});

/// Polls `ready` every few milliseconds until it holds or `timeout` passes;
/// whether it held.
bool eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

/// Whether the process `pid` is waiting for a file lock (flock) that
/// another holds, as /proc/locks shows it.
bool waits_for_a_lock(pid_t pid);

/// The processes whose parent is `parent`, as /proc shows them now.
std::vector<pid_t> children_of(pid_t parent);

/// The state letter of a process (R, S, T, Z, ...), 0 when it is gone.
char state_of(pid_t pid);

/// When the process `pid` started (clock ticks after boot), which tells it
/// from a later process given the same id; 0 when it is gone.
std::uint64_t start_of(pid_t pid);

/// Whether the process `pid` that started at `start` has ended: gone, a
/// zombie, or its id now another process's (ids are reused quickly on a
/// busy machine).
bool ended(pid_t pid, std::uint64_t start);

/// A tar archive `dir`/`file` of the named files (relative to `dir`), made
/// with GNU tar; the test fails when tar does. Returns its path.
std::filesystem::path tarball(const std::filesystem::path& dir, const std::string& file,
                              const std::vector<std::string>& members);

/// The start of a Python stand-in for a contained child: it speaks the
/// child's side of the protocol (requests framed on the socket at
/// descriptor 4, answers framed on descriptor 3) through `exact(n)` and
/// `frame(kind, payload)`, and has read its first request. A test appends
/// what the stand-in answers, then `frame(b'Z')` and `exact(9)` to end the
/// job and wait for the parent's next request.
inline constexpr std::string_view kStandInChildPrelude = R"(#!/usr/bin/python3
import fcntl, os, socket, struct, sys
requests = socket.socket(fileno=4)
def exact(n):
    got = b''
    while len(got) < n:
        more = requests.recv(n - len(got))
        if not more:
            sys.exit(0)
        got += more
    return got
def frame(k, payload=b''):
    os.write(3, k + struct.pack('<Q', len(payload)) + payload)
head = exact(9)
exact(struct.unpack('<Q', head[1:])[0])
)";

}  // namespace sl_testing
