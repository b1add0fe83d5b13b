#pragma once
// What a run that writes an output holds around it: the directories it made
// for the output (removed again when the run fails), an exclusive lock so
// that one run at a time writes the output, the removal of temporaries
// that dead runs left beside it, and the checked hand-over of a program's
// output text to its standard output.

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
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

/// Whether taking a lock that another run holds waits for it.
enum class Wait { no, yes };

/// An exclusive lock (flock) on a lock file, held while the value lives;
/// the lock file is removed when it is given up, and on a terminating
/// signal. Move-only.
class Lock {
 public:
  /// Opens or creates the lock file, never through a link, and locks it,
  /// without waiting unless `wait` says so. Fails with EWOULDBLOCK when
  /// another open of it holds the lock (or, waiting, when the file was
  /// replaced under this run more often than a few times), ELOOP when the
  /// path is a link, EINVAL when it is not a regular file, else the
  /// failing call's errno.
  static std::expected<Lock, int> take(const std::filesystem::path& lock_file,
                                       Wait wait = Wait::no);

  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  const std::filesystem::path& path() const { return path_; }

 private:
  Lock(std::filesystem::path path, int fd, dev_t device, ino_t inode);
  void give_up() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  cleanup::Entry entry_;
};

/// Removes the temporaries that writers of `target` left beside it: the
/// entries of its directory named as sl_store::atomic::temp_path_for names
/// them (".{name}.tmp-{pid}-{count}"), never a directory. Call it only
/// while holding the output's lock, so that no live run's temporary
/// matches. A target whose temporaries are named "artifact" is left alone.
/// Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

/// Hands `text` to `stream` and makes sure it got there: written, flushed
/// and, with `close`, the stream closed (a file system may report a failed
/// write only then). A failed write earlier on the same stream counts too.
/// Returns the errno of the first step that failed (EIO when the stream
/// holds an earlier write error whose errno is gone); the stream is closed
/// all the same when `close` asks for it.
std::expected<void, int> deliver(std::FILE* stream, std::string_view text, bool close);

}  // namespace sl_store::output
