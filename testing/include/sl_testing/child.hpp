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
#include <vector>

namespace sl_testing {

/// How a child is started.
struct ChildSettings {
  std::optional<std::uint64_t> file_size_limit;  ///< RLIMIT_FSIZE in bytes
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

}  // namespace sl_testing
