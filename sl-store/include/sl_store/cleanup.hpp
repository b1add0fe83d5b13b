#pragma once
// What a run leaves behind when it is ended by a signal: nothing it had
// registered here. Temporaries, lock files and directories made for an
// output are registered while they exist, and so are the contained children
// while they run; SIGINT, SIGTERM and SIGHUP kill every registered child,
// remove every registered path and then end the process by the same signal, so its
// parent sees the customary status (130, 143, 129 in a shell). SIGXFSZ is
// ignored, so a file-size limit is an ordinary write error.
//
// The registry is fixed storage: registering copies the path into a free
// slot, and the handler walks the slots without allocating or locking.

#include <sys/types.h>

#include <filesystem>

namespace sl_store::cleanup {

/// One registered path, forgotten again (the path itself left alone) when
/// the entry is released or destroyed. Move-only; an empty entry registers
/// nothing.
class Entry {
 public:
  Entry() = default;
  /// Registers a file, which a terminating signal unlinks (never following
  /// a link). Empty when the path does not fit a slot or every slot is
  /// taken: the file is then only not removed on a signal.
  static Entry file(const std::filesystem::path& path);
  /// Registers a directory, which a terminating signal removes when it is
  /// empty by then; directories go after the files, the latest first.
  static Entry directory(const std::filesystem::path& path);
  /// Registers a child process, which a terminating signal kills
  /// (SIGKILL). Release the entry before the child is reaped, so that a
  /// signal never reaches another process that took its id.
  static Entry process(pid_t pid);

  Entry(Entry&& other) noexcept;
  Entry& operator=(Entry&& other) noexcept;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() { release(); }

  /// Forgets the path: a later signal leaves it alone.
  void release() noexcept;
  /// Whether a path is registered.
  explicit operator bool() const { return slot_ >= 0; }

 private:
  explicit Entry(int slot) : slot_(slot) {}
  int slot_ = -1;
};

/// Kills every registered process, unlinks every registered file, then removes every registered
/// directory that is empty, the latest registered first; each path is forgotten. Async-signal-safe:
/// the signal handler calls it.
void remove_registered() noexcept;

/// Sends `sig` to every registered process, forgetting none of them (job
/// control: SIGSTOP and SIGCONT). Async-signal-safe.
void signal_processes(int sig) noexcept;

/// Installs the dispositions: SIGXFSZ ignored; SIGINT, SIGTERM and SIGHUP
/// handled by remove_registered() and then the signal's default action. A
/// signal that was ignored when the program started (as `nohup` leaves
/// SIGHUP) stays ignored. Called once at the start of `main`.
void install_signal_handlers();

}  // namespace sl_store::cleanup
