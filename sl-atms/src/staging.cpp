#include "sl_atms/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sl_store/atomic.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"
#include "sl_store/output.hpp"
#include "sl_store/threads.hpp"

namespace sl_atms {

namespace {

// Fresh names tried before an exclusive create gives up: a name is taken
// only by a leftover of an earlier process that had this process id.
constexpr int kNameTries = 16;

// Makes the names of `dir` durable (a file system that cannot sync a
// directory says EINVAL: nothing more can be done there).
Result<void> sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_failure(dir, errno);
  const int err = sl_store::files::fsync_retrying(fd);
  ::close(fd);
  if (err != 0 && err != EINVAL) return os_failure(dir, err);
  return {};
}

// Old files of the targets under a second name, each unlinked on a thread
// of its own once it is handed over (or, when no thread can be had, when
// the object goes); the object waits for them all. A name left by a run
// that died is a temporary of its target, removed when the target is
// staged again.
class OldFiles {
 public:
  struct Link {
    std::string path;
    sl_store::cleanup::Entry on_signal;  ///< the second name, removed by a terminating signal
  };

  // A second name for the regular file at `target`; none when there is no
  // such file, it is empty, or no link can be made there (its rename then
  // frees it).
  static std::optional<Link> link(const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
      return std::nullopt;
    std::string path = sl_store::atomic::temp_path_for(target).string();
    if (::link(target.c_str(), path.c_str()) != 0) return std::nullopt;
    sl_store::cleanup::Entry on_signal = sl_store::cleanup::Entry::file(path);
    return Link{std::move(path), std::move(on_signal)};
  }

  OldFiles() = default;
  OldFiles(const OldFiles&) = delete;
  OldFiles& operator=(const OldFiles&) = delete;
  ~OldFiles() {
    for (std::thread& t : threads_) t.join();
    for (Link& l : links_) drop(l);
  }

  void free(Link link) {
    links_.push_back(std::move(link));
    Link* at = &links_.back();
    std::optional<std::thread> t = sl_store::threads::try_start([at] { drop(*at); });
    if (t) threads_.push_back(std::move(*t));
  }

 private:
  static void drop(Link& link) {
    if (link.path.empty()) return;
    ::unlink(link.path.c_str());
    link.on_signal.release();
    link.path.clear();
  }
  std::deque<Link> links_;
  std::vector<std::thread> threads_;
};

}  // namespace

Result<sl_store::output::Hold> hold_directory(std::string_view dir, sl_store::output::Share share) {
  sl_store::output::HoldSpec spec;
  spec.output = std::string(dir);
  if (share == sl_store::output::Share::exclusive) spec.make = spec.output;
  spec.make_line_names_dir = true;
  spec.lock = spec.output;
  spec.lock_directory = true;
  spec.share = share;
  auto hold = sl_store::output::Hold::take(spec);
  if (!hold) return fail(std::move(hold.error()));
  return std::move(*hold);
}

StagedFiles::~StagedFiles() {
  for (const Entry& e : entries_) {
    if (e.fd >= 0) ::close(e.fd);
    if (!e.placed) ::unlink(e.temp.c_str());
  }
}

Result<std::size_t> StagedFiles::create(std::string_view name) {
  const std::filesystem::path target = std::filesystem::path(dir_) / std::string(name);
  // The run holds the directory's lock, so a temporary of this target that
  // is already there was left by a run that died: it goes.
  sl_store::output::remove_stale_temporaries(target);
  int err = EEXIST;
  for (int i = 0; i < kNameTries && err == EEXIST; ++i) {
    std::string temp = sl_store::atomic::temp_path_for(target).string();
    // O_EXCL with O_CREAT never follows a link at the name: a name taken by
    // anything at all is refused, and the next one is tried.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      sl_store::cleanup::Entry on_signal = sl_store::cleanup::Entry::file(temp);
      entries_.push_back(Entry{target.string(), std::move(temp), fd, false, std::move(on_signal)});
      return entries_.size() - 1;
    }
    err = errno;
  }
  return os_failure(target.string(), err);
}

Result<void> StagedFiles::write(std::string_view name, std::string_view bytes) {
  Result<std::size_t> staged = create(name);
  if (!staged) return std::unexpected(staged.error());
  if (const int err = sl_store::files::write_all(fd(*staged), bytes))
    return os_failure(target(*staged), err);
  return {};
}

Result<void> StagedFiles::place() {
  // Every byte on disk before any name changes, so that a crash after the
  // renames cannot leave a placed file without its content. A data sync is
  // enough: it stores the file's size and blocks with its bytes, and a new
  // file's times matter to no reader.
  for (Entry& e : entries_) {
    int err = sl_store::files::fdatasync_retrying(e.fd);
    if (::close(e.fd) != 0 && err == 0 && errno != EINTR) err = errno;
    e.fd = -1;
    if (err != 0) return os_failure(e.target, err);
  }
  // A rename cannot replace a directory; finding one before the first
  // rename keeps the old files whole.
  for (const Entry& e : entries_) {
    struct stat st {};
    if (::lstat(e.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return os_failure(e.target, EISDIR);
  }
  if (entries_.empty()) return sync_directory(dir_);
  // The old record goes, durably, before any new file takes its name: a
  // run that dies from here on leaves arrays without a record (which thin
  // refuses), never the old record describing a mix of old and new arrays.
  const Entry& record = entries_.back();
  if (::unlink(record.target.c_str()) == 0) {
    if (Result<void> synced = sync_directory(dir_); !synced) return synced;
  } else if (errno != ENOENT) {
    return os_failure(record.target, errno);
  }
  // Each old file keeps a second, temporary name while its rename is done, so that the rename
  // merely drops a name; the old blocks are then freed on threads while the later renames and the
  // directory's sync go on. Freeing can be slow: a file system mounted with discard and without a
  // journal discards each freed extent before the call returns. Measured on 16 pairs x 768 scans
  // into the previous output (4 cores, medians of 21 alternating runs at load 9): from the first
  // data sync to the exit 136 ms against 165 ms, the whole run 0.328 s against 0.352 s (4 x 768:
  // 0.145 s against 0.183 s).
  OldFiles old;
  for (Entry& e : entries_) {
    std::optional<OldFiles::Link> link = OldFiles::link(e.target);
    if (before_rename_) before_rename_(e.target);
    if (::rename(e.temp.c_str(), e.target.c_str()) != 0) {
      const int err = errno;
      if (link) old.free(std::move(*link));  // the target keeps its old file
      return os_failure(e.target, err);
    }
    e.placed = true;
    e.on_signal.release();
    if (link) old.free(std::move(*link));
  }
  // The renames themselves made durable.
  return sync_directory(dir_);
}

}  // namespace sl_atms
