#include "sl_store/output.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "sl_store/atomic.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"

namespace sl_store::output {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the rest of a temporary's name after its prefix is "{pid}-{count}".
bool temp_suffix(std::string_view rest) {
  const std::size_t dash = rest.find('-');
  return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) &&
         all_digits(rest.substr(dash + 1));
}

// A lock is good only on the file its name still names: the run before may
// have removed the file between this run's open and its lock.
bool still_named(const fs::path& path, dev_t device, ino_t inode) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode;
}

// How often a lock file that was replaced under the open is tried again.
constexpr int kLockAttempts = 16;

// How often a run that waits for another's lock tries it again.
constexpr std::chrono::milliseconds kPollStep{50};

// flock without waiting, a signal's interruption retried; 0 or the errno.
int flock_now(int fd, int how) {
  while (::flock(fd, how | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The largest lock table read for the name of a lock's holder.
constexpr std::uint64_t kLockTableCap = std::uint64_t{1} << 22;

// The process that holds the flock on a file, as the system's lock table
// names it ("{n}: FLOCK  ADVISORY  WRITE {pid} {major}:{minor}:{inode} ..."
// with the device numbers in hex), or 0.
pid_t holder_of(dev_t device, ino_t inode) {
  auto table = files::read_file("/proc/locks", kLockTableCap);
  if (!table) return 0;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(device), minor(device),
                static_cast<unsigned long long>(inode));
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, where;
    words >> number >> kind >> mode >> access >> pid >> where;
    if (kind != "FLOCK" || where != want) continue;
    pid_t holder = 0;
    const auto parsed = std::from_chars(pid.data(), pid.data() + pid.size(), holder);
    if (parsed.ec == std::errc()) return holder;
  }
  return 0;
}

}  // namespace

std::expected<MadeDirectories, int> MadeDirectories::create(const fs::path& dir) {
  // The missing directories, from the deepest up to the first that exists.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return std::unexpected(errno);
    missing.push_back(p);
    if (p.parent_path() == p) break;
  }
  MadeDirectories out;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      out.made_.push_back(*it);
      out.entries_.push_back(cleanup::Entry::directory(*it));
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return std::unexpected(err);  // `out` removes what it made
  }
  return out;
}

MadeDirectories& MadeDirectories::operator=(MadeDirectories&& other) noexcept {
  if (this != &other) {
    remove();
    made_ = std::move(other.made_);
    entries_ = std::move(other.entries_);
    other.made_.clear();
    other.entries_.clear();
  }
  return *this;
}

void MadeDirectories::keep() {
  entries_.clear();
  made_.clear();
}

void MadeDirectories::remove() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  entries_.clear();
  made_.clear();
}

fs::path lock_path_for(const fs::path& target) {
  // The temporaries' naming decides the name, so both agree on "artifact".
  const std::string prefix = atomic::temp_name_prefix(target).value_or(".artifact.tmp-");
  const std::string name = prefix.substr(0, prefix.size() - 5) + ".lock";  // ".tmp-" off
  const fs::path file = target.filename();
  if (file.empty() || file == "." || file == "..") return target / name;
  return target.parent_path() / name;
}

Lock::Lock(fs::path path, int fd, dev_t device, ino_t inode, bool owns_file)
    : path_(std::move(path)), fd_(fd), device_(device), inode_(inode), owns_file_(owns_file) {}

std::expected<Lock, int> Lock::take(const fs::path& lock_file, Share share,
                                    const Patience& patience) {
  struct stat before {};
  if (::lstat(lock_file.c_str(), &before) == 0) {
    if (S_ISLNK(before.st_mode)) return std::unexpected(ELOOP);
    if (S_ISDIR(before.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(before.st_mode)) return std::unexpected(EINVAL);
  }
  const int how = share == Share::exclusive ? LOCK_EX : LOCK_SH;
  const auto deadline = std::chrono::steady_clock::now() + patience.bound;
  bool told = false;
  for (int attempt = 0; attempt < kLockAttempts;) {
    const int fd =
        ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno);
    struct stat held {};
    int err = 0;
    if (::fstat(fd, &held) != 0) {
      err = errno;
    } else if (!S_ISREG(held.st_mode)) {
      err = EINVAL;
    } else {
      err = flock_now(fd, how);
    }
    if (err == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      ::close(fd);
      if (!told && patience.on_wait) patience.on_wait(holder_of(held.st_dev, held.st_ino));
      told = true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kPollStep, deadline - std::chrono::steady_clock::now()));
      continue;
    }
    if (err != 0) {
      ::close(fd);
      return std::unexpected(err);
    }
    if (still_named(lock_file, held.st_dev, held.st_ino)) {
      Lock lock(lock_file, fd, held.st_dev, held.st_ino, true);
      // Only a run that holds the file alone may have a signal remove it.
      if (share == Share::exclusive) lock.entry_ = cleanup::Entry::file(lock_file);
      return lock;
    }
    ::close(fd);
    ++attempt;
  }
  return std::unexpected(EWOULDBLOCK);
}

std::expected<Lock, int> Lock::take_directory(const fs::path& dir, Share share) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat held {};
  int err = ::fstat(fd, &held) != 0 ? errno : 0;
  if (err == 0) err = flock_now(fd, share == Share::exclusive ? LOCK_EX : LOCK_SH);
  if (err != 0) {
    ::close(fd);
    return std::unexpected(err);
  }
  return Lock(dir, fd, held.st_dev, held.st_ino, false);
}

Lock::Lock(Lock&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      inode_(other.inode_),
      owns_file_(other.owns_file_),
      entry_(std::move(other.entry_)),
      give_up_hook_(std::move(other.give_up_hook_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    give_up();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    owns_file_ = other.owns_file_;
    entry_ = std::move(other.entry_);
    give_up_hook_ = std::move(other.give_up_hook_);
  }
  return *this;
}

Lock::~Lock() { give_up(); }

void Lock::give_up() noexcept {
  if (fd_ < 0) return;
  // The signal handler forgets the file before it goes: a signal from here
  // on leaves the file (a later run locks it as it is), and never removes
  // the file of a run that comes next under the same name.
  entry_.release();
  // Removed only while this run holds it alone (a reader among others
  // tries to; the last one gets it) and its name still names it: a run
  // that opened it meanwhile finds after its own lock that the name no
  // longer names it, and starts again.
  if (owns_file_ && flock_now(fd_, LOCK_EX) == 0 && still_named(path_, device_, inode_)) {
    ::unlink(path_.c_str());
  }
  if (give_up_hook_) give_up_hook_();
  ::close(fd_);
  fd_ = -1;
}

std::string busy_line(const fs::path& output) {
  return output.string() + ": another run is writing this output";
}

namespace {

// What a planted lock name is, for a line that says what to remove.
std::string_view kind_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "special file";
  if (S_ISLNK(st.st_mode)) return "symbolic link";
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "device";
  return "special file";
}

// Whether the lock file could not be made for lack of the right to write
// in its directory.
bool cannot_make(const fs::path& lock, int err) {
  struct stat st {};
  return (err == EACCES || err == EROFS || err == EPERM) && ::lstat(lock.c_str(), &st) != 0;
}

// A reader whose output lies where it cannot write holds nothing: no lock
// file can be made there, and a writer that makes one there later is one
// this reader could never have excluded.
bool reads_where_it_cannot_write(const HoldSpec& spec, int err) {
  return spec.share == Share::shared && !spec.lock_directory && cannot_make(spec.lock, err);
}

std::string lock_line(const HoldSpec& spec, int err) {
  const std::string output = spec.output.string();
  if (err == EWOULDBLOCK) return busy_line(spec.output);
  if (spec.lock_directory) return output + ": " + error::os_error_text(err);
  if (err == ELOOP || err == EISDIR || err == EINVAL) {
    return output + ": " + spec.lock.string() + " is a " + std::string(kind_of(spec.lock)) +
           ", not a lock file; remove it";
  }
  if (cannot_make(spec.lock, err)) {
    const fs::path dir = spec.lock.parent_path().empty() ? fs::path(".") : spec.lock.parent_path();
    return output + ": cannot write in " + dir.string() + ": " + error::os_error_text(err);
  }
  return output + ": cannot lock " + spec.lock.string() + ": " + error::os_error_text(err);
}

}  // namespace

std::expected<Hold, std::string> Hold::take(const HoldSpec& spec) {
  Hold hold;
  if (!spec.make.empty()) {
    auto made = MadeDirectories::create(spec.make);
    if (!made) {
      const std::string reason = error::os_error_text(made.error());
      if (spec.make_line_names_dir) return std::unexpected(spec.make.string() + ": " + reason);
      return std::unexpected("cannot create " + spec.make.string() + ": " + reason);
    }
    hold.made_ = std::move(*made);
  }
  auto lock = spec.lock_directory ? Lock::take_directory(spec.lock, spec.share)
                                  : Lock::take(spec.lock, spec.share, spec.patience);
  if (!lock && reads_where_it_cannot_write(spec, lock.error())) return hold;
  if (!lock) return std::unexpected(lock_line(spec, lock.error()));
  hold.lock_.emplace(std::move(*lock));
  if (spec.share == Share::exclusive) {
    // Under the lock no live run writes these: what matches their
    // temporaries' names was left by a run that died.
    hold.targets_ = spec.targets;
    for (const fs::path& target : hold.targets_) remove_stale_temporaries(target);
  }
  return hold;
}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    give_up();
    made_ = std::move(other.made_);
    lock_ = std::move(other.lock_);
    other.lock_.reset();
    targets_ = std::move(other.targets_);
    other.targets_.clear();
    kept_ = other.kept_;
  }
  return *this;
}

void Hold::keep() {
  kept_ = true;
  made_.keep();
}

void Hold::give_up() noexcept {
  // Still under the lock, every temporary of these targets is this run's.
  if (!kept_ && lock_) {
    for (const fs::path& target : targets_) remove_stale_temporaries(target);
  }
  lock_.reset();
  made_ = MadeDirectories();
}

std::size_t remove_stale_temporaries(const fs::path& target) {
  const std::optional<std::string> prefix = atomic::temp_name_prefix(target);
  if (!prefix) return 0;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(*prefix) || !temp_suffix(std::string_view(name).substr(prefix->size()))) {
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free number: this one.
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) ::close(held);
  }
}

std::expected<void, int> deliver(std::FILE* stream, std::string_view text, bool close) {
  int err = 0;
  errno = 0;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    err = errno != 0 ? errno : EIO;
  }
  if (err == 0 && std::fflush(stream) != 0) err = errno != 0 ? errno : EIO;
  if (err == 0 && std::ferror(stream) != 0) err = EIO;
  errno = 0;
  if (close && std::fclose(stream) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  if (err != 0) return std::unexpected(err);
  return {};
}

}  // namespace sl_store::output
