#pragma once
// What a run that writes an output holds around it (Hold): the directories
// it made for the output (removed again when the run fails), the lock that
// lets one run at a time write the output and keeps readers to one whole
// write, the removal of temporaries that dead runs left beside it; and the
// checked hand-over of a program's output text to its standard output.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_store/cleanup.hpp"

namespace sl_store::output {

/// The directories one call made, shallowest first. Unless kept they are
/// removed again when the value is destroyed, deepest first and each only
/// if empty by then; a terminating signal removes them the same way.
class MadeDirectories {
 public:
  /// Creates `dir` and every missing ancestor (mode 0777 less the umask).
  /// A directory that exists is no failure, also one that another process
  /// makes meanwhile; an existing path that is not a directory is ENOTDIR.
  /// On failure the errno, the directories made so far removed again.
  static std::expected<MadeDirectories, int> create(const std::filesystem::path& dir);

  MadeDirectories() = default;
  MadeDirectories(MadeDirectories&&) noexcept = default;
  MadeDirectories& operator=(MadeDirectories&& other) noexcept;
  MadeDirectories(const MadeDirectories&) = delete;
  MadeDirectories& operator=(const MadeDirectories&) = delete;
  ~MadeDirectories() { remove(); }

  /// The directories stay: the output they hold was written.
  void keep();
  const std::vector<std::filesystem::path>& made() const { return made_; }

 private:
  void remove();

  std::vector<std::filesystem::path> made_;
  std::vector<cleanup::Entry> entries_;
};

/// The lock file of an output: ".{name}.lock" in the output's directory
/// (the name "artifact" when the output has no ordinary UTF-8 file name).
std::filesystem::path lock_path_for(const std::filesystem::path& target);

/// How a run holds its output: alone (a run that writes it) or beside
/// other readers (a run that reads it and must see one whole write).
enum class Share { exclusive, shared };

/// How long taking a lock that another run holds waits for it: not at all
/// unless a bound is given. `on_wait` is told once, when the wait starts,
/// the process id of the holder when the system names one (else 0).
struct Patience {
  std::chrono::milliseconds bound{0};
  std::function<void(pid_t holder)> on_wait;
};

/// A lock (flock) held while the value lives, on one of two things that a
/// run never removes while another may hold them: the directory of a
/// directory output itself, or the lock file beside a file output. A lock
/// file is removed when it is given up only by a run that holds it alone
/// and only while its name still names it, after the signal handler has
/// forgotten it, so a release never removes another run's lock file; every
/// run that locks checks afterwards that the name still names what it
/// locked, and starts again when not. Move-only.
class Lock {
 public:
  /// Opens or creates the lock file, never through a link, and locks it,
  /// waiting as `patience` says. Fails with EWOULDBLOCK when another run
  /// holds it past the wait (or when the file was replaced under this run
  /// more often than a few times), ELOOP when the path is a link, EISDIR
  /// when it is a directory, EINVAL when it is anything else but a
  /// regular file, else the failing call's errno.
  static std::expected<Lock, int> take(const std::filesystem::path& lock_file,
                                       Share share = Share::exclusive,
                                       const Patience& patience = {});
  /// Locks the directory `dir` itself (following a link to it), without
  /// waiting; nothing is created or removed. EWOULDBLOCK when another run
  /// holds it, else the failing call's errno.
  static std::expected<Lock, int> take_directory(const std::filesystem::path& dir, Share share);

  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  const std::filesystem::path& path() const { return path_; }

  /// Test hook: called as the lock is given up, once the signal handler
  /// forgot the lock file and the file is removed, before the lock itself
  /// is let go.
  void on_give_up(std::function<void()> hook) { give_up_hook_ = std::move(hook); }

 private:
  Lock(std::filesystem::path path, int fd, dev_t device, ino_t inode, bool owns_file);
  void give_up() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool owns_file_ = false;  ///< a lock file, removed on giving up when held alone
  cleanup::Entry entry_;
  std::function<void()> give_up_hook_;
};

/// What a run holds while it writes (or reads) one output: see Hold.
struct HoldSpec {
  /// The output as lines name it ("{output}: another run is writing this
  /// output").
  std::filesystem::path output;
  /// The directory made for the output, with its missing ancestors, and
  /// removed again unless the hold is kept; empty for none.
  std::filesystem::path make;
  /// A failure to make it reads "{dir}: {reason}" rather than "cannot
  /// create {dir}: {reason}".
  bool make_line_names_dir = false;
  /// The lock file, or with `lock_directory` the directory locked itself.
  std::filesystem::path lock;
  bool lock_directory = false;
  Share share = Share::exclusive;
  Patience patience;
  /// The files whose temporaries dead runs left beside them: removed once
  /// the lock is held, and this run's own ones when the hold is given up
  /// without being kept.
  std::vector<std::filesystem::path> targets;
};

/// The one hold of an output: the directories it needs made (and removed
/// again when the run fails), the one lock taken, the temporaries of dead
/// runs swept, and at the end the outputs kept or the run's temporaries
/// removed so the previous outputs stay. Given up when destroyed: the
/// temporaries go first, still under the lock, then the lock, then the
/// directories it made (each only if empty). Move-only.
class Hold {
 public:
  /// Takes the hold. Fails with one line, its paths as written:
  /// "cannot create {dir}: {reason}", "{output}: another run is writing this
  /// output", "{output}: {lock} is a {kind}, not a lock file; remove it"
  /// (kind "symbolic link", "directory", "FIFO", "socket", "device"),
  /// "{output}: cannot write in {directory}: {reason}" when the lock file
  /// cannot be made there, or "{output}: cannot lock {lock}: {reason}". A
  /// shared hold on a lock file that cannot be made there holds no lock:
  /// the reader cannot exclude a writer there that it could not be.
  static std::expected<Hold, std::string> take(const HoldSpec& spec);

  Hold(Hold&& other) noexcept = default;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { give_up(); }

  /// The outputs were written: the directories made stay.
  void keep();
  /// The lock, for a test's hook.
  Lock& lock() { return *lock_; }

 private:
  Hold() = default;
  void give_up() noexcept;

  MadeDirectories made_;
  std::optional<Lock> lock_;
  std::vector<std::filesystem::path> targets_;
  bool kept_ = false;
};

/// The line a run gives when another run holds the output past its wait:
/// "{output}: another run is writing this output".
std::string busy_line(const std::filesystem::path& output);

/// Removes the temporaries that writers of `target` left beside it: the
/// entries of its directory named as sl_store::atomic::temp_path_for names
/// them (".{name}.tmp-{pid}-{count}"), never a directory. Call it only
/// while holding the output's lock, so that no live run's temporary
/// matches. A target whose temporaries are named "artifact" is left alone.
/// Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

/// Keeps the numbers of the standard streams that the program was started
/// without (`>&-`) from being taken by a file the run opens: each closed
/// one of descriptors 0, 1 and 2 is opened on /dev/null for reading only,
/// so a file never receives text meant for standard output and a write to
/// the closed stream still fails (EBADF). Called once at the start of main.
void hold_standard_descriptors();

/// Hands `text` to `stream` and makes sure it got there: written, flushed
/// and, with `close`, the stream closed (a file system may report a failed
/// write only then). A failed write earlier on the same stream counts too.
/// Returns the errno of the first step that failed (EIO when the stream
/// holds an earlier write error whose errno is gone); the stream is closed
/// all the same when `close` asks for it.
std::expected<void, int> deliver(std::FILE* stream, std::string_view text, bool close);

}  // namespace sl_store::output
