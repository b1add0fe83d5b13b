#include "sl_store/output.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "sl_store/atomic.hpp"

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

Lock::Lock(fs::path path, int fd, dev_t device, ino_t inode)
    : path_(std::move(path)), fd_(fd), device_(device), inode_(inode) {}

std::expected<Lock, int> Lock::take(const fs::path& lock_file, Wait wait) {
  struct stat before {};
  if (::lstat(lock_file.c_str(), &before) == 0) {
    if (S_ISLNK(before.st_mode)) return std::unexpected(ELOOP);
    if (!S_ISREG(before.st_mode)) return std::unexpected(EINVAL);
  }
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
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
      // A wait that a signal interrupts waits on (the signals that end a
      // run end it in their handler).
      int locked;
      while ((locked = ::flock(fd, wait == Wait::yes ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 &&
             errno == EINTR) {
      }
      if (locked != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      return std::unexpected(err);
    }
    if (still_named(lock_file, held.st_dev, held.st_ino)) {
      Lock lock(lock_file, fd, held.st_dev, held.st_ino);
      lock.entry_ = cleanup::Entry::file(lock_file);
      return lock;
    }
    ::close(fd);
  }
  return std::unexpected(EWOULDBLOCK);
}

Lock::Lock(Lock&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      inode_(other.inode_),
      entry_(std::move(other.entry_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    give_up();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Lock::~Lock() { give_up(); }

void Lock::give_up() noexcept {
  if (fd_ < 0) return;
  // Removed while still held: a run that opened the file meanwhile finds
  // after its own lock that the name no longer names it, and starts again.
  if (still_named(path_, device_, inode_)) ::unlink(path_.c_str());
  entry_.release();
  ::close(fd_);
  fd_ = -1;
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
