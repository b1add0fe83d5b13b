#include "sl_store/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <future>
#include <utility>
#include <vector>

#include "sl_store/atomic.hpp"
#include "sl_store/output.hpp"
#include "sl_store/threads.hpp"

namespace sl_store::files {

namespace fs = std::filesystem;
using error::io_error;
using error::SlStoreError;

namespace {

// The first room a read takes, and the most it ever takes ahead of the bytes
// that arrived: a stated size only narrows it.
constexpr std::size_t kFirstRoom = std::size_t{1} << 16;
// The largest first room a stated size earns: address space only, taken as
// the bytes arrive, and enough that files of this size or less are read
// without one growth copy.
constexpr std::uint64_t kMostFirstRoom = std::uint64_t{1} << 28;
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

// Written bytes after which a sync is started while the writing goes on: a
// disk that caches writes then has only the last of them to store when the
// file is sealed. sl_igra2 table (a 435 MB CSV) takes 1.45 s with these
// syncs against 1.68 s with the kernel's writeback merely started on each
// large write (sync_file_range), medians of 9 alternating runs; sl_ndbc
// table (73 MB) 0.335 s against 0.348 s.
constexpr std::uint64_t kSyncBytes = std::uint64_t{4} << 20;

// Closes the descriptor, keeping a signal interruption from being taken for
// a failure (Linux releases the descriptor either way).
int close_fd(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int fdatasync_retrying(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

std::string ReadError::reason() const {
  if (!over_cap()) return error::os_error_text(os_errno);
  if (size == 0) return "the file holds more than the limit of " + std::to_string(cap) + " bytes";
  return "the file holds " + std::to_string(size) + " bytes, more than the limit of " +
         std::to_string(cap) + " bytes";
}

std::string ReadError::message(std::string_view name) const {
  return std::string(name) + ": " + reason();
}

FileReader::FileReader(int fd, std::uint64_t stated, std::uint64_t cap)
    : fd_(fd), stated_(stated), cap_(cap) {}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      stated_(other.stated_),
      cap_(other.cap_),
      read_(other.read_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    stated_ = other.stated_;
    cap_ = other.cap_;
    read_ = other.read_;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileReader, ReadError> FileReader::open(const fs::path& path, std::uint64_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadError{errno});
  struct stat st {};
  std::uint64_t stated = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    stated = static_cast<std::uint64_t>(st.st_size);
  }
  if (stated > cap) {
    ::close(fd);
    return std::unexpected(ReadError{0, stated, cap});
  }
  return FileReader(fd, stated, cap);
}

std::expected<std::size_t, ReadError> FileReader::append_to(std::string& out, std::size_t most) {
  if (fd_ < 0) return std::unexpected(ReadError{EBADF});
  // One byte past the cap is the most ever read: it shows the file is longer.
  const std::uint64_t limit = cap_ == kNoCap ? kNoCap : cap_ + 1;
  most = static_cast<std::size_t>(std::min<std::uint64_t>(most, limit - read_));
  const std::size_t before = out.size();
  std::size_t size = before;
  const std::size_t target = before + most;
  int err = 0;
  // Filled up to `target` only: the length handed to the callback may be the
  // grown capacity rather than the size asked for.
  out.resize_and_overwrite(target, [&](char* p, std::size_t) {
    while (size < target) {
      const ssize_t got = ::read(fd_, p + size, target - size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        err = errno;
        break;
      }
      if (got == 0) break;
      size += static_cast<std::size_t>(got);
    }
    return size;
  });
  read_ += size - before;
  if (err != 0) return std::unexpected(ReadError{err});
  if (read_ > cap_) return std::unexpected(ReadError{0, stated_ > cap_ ? stated_ : 0, cap_});
  return size - before;
}

std::expected<std::string, ReadError> read_file(const fs::path& path, std::uint64_t cap) {
  auto reader = FileReader::open(path, cap);
  if (!reader) return std::unexpected(reader.error());
  const std::uint64_t stated = reader->stated_size();
  const std::uint64_t limit = cap == kNoCap ? kNoCap : cap + 1;
  std::string out;
  // The stated size (plus one byte, so the end shows in the same pass) only
  // narrows the first room; a file that turns out longer doubles it.
  std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>({stated + 1, limit, kMostFirstRoom}));
  room = std::max<std::size_t>(room, std::min<std::uint64_t>(limit, 1));
  while (true) {
    auto got = reader->append_to(out, room - out.size());
    if (!got) return std::unexpected(got.error());
    if (out.size() < room) return out;
    const std::size_t size = out.size();
    std::uint64_t next = std::max(room * 2, size + kFirstRoom);
    // A file that has delivered a quarter of its stated size or more is
    // taken at its word for the rest: one last room, so the bytes read are
    // not copied once per doubling.
    if (stated >= size && stated + 1 > next && stated + 1 <= std::uint64_t{4} * size) {
      next = stated + 1;
    }
    room = static_cast<std::size_t>(std::min<std::uint64_t>(limit, next));
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A regular file that takes no byte of a non-empty write is full.
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<void, int> write_file(const fs::path& path, std::string_view bytes) {
  const std::string_view pieces[] = {bytes};
  return write_pieces(path, pieces);
}

std::expected<void, int> write_pieces(const fs::path& path,
                                      std::span<const std::string_view> pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < left.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, left.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return std::unexpected(err);
    }
    // Step over what was written: whole pieces, then part of the next.
    auto done = static_cast<std::size_t>(n);
    while (first < left.size() && done >= left[first].iov_len) done -= left[first++].iov_len;
    if (done > 0) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  if (const int err = close_fd(fd)) return std::unexpected(err);
  return {};
}

struct AtomicFile::Behind {
  std::future<int> synced;  ///< the errno of the sync
};

AtomicFile::AtomicFile(fs::path target, fs::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      failed_(other.failed_),
      sealed_(other.sealed_),
      size_(other.size_),
      synced_at_(other.synced_at_),
      behind_(std::move(other.behind_)),
      buffer_(std::move(other.buffer_)),
      registered_(std::move(other.registered_)),
      made_(std::move(other.made_)) {
  other.temp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    other.temp_.clear();
    fd_ = std::exchange(other.fd_, -1);
    failed_ = other.failed_;
    sealed_ = other.sealed_;
    size_ = other.size_;
    synced_at_ = other.synced_at_;
    behind_ = std::move(other.behind_);
    buffer_ = std::move(other.buffer_);
    registered_ = std::move(other.registered_);
    made_ = std::move(other.made_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

std::expected<AtomicFile, SlStoreError> AtomicFile::create(const fs::path& target,
                                                           std::optional<fs::path> temp) {
  const fs::path parent = target.parent_path();
  output::MadeDirectories made;
  if (!parent.empty()) {
    auto created = output::MadeDirectories::create(parent);
    if (!created) return std::unexpected(io_error(created.error()));
    made = std::move(*created);
  }
  const bool named = temp.has_value();
  const fs::path path = named ? *temp : atomic::temp_path_for(target);
  if (named && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(io_error(errno));
  }
  // Registered before it exists, so a signal never misses it.
  cleanup::Entry registered = cleanup::Entry::file(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    // A leftover of an earlier process with the same id holds the fresh
    // name: it goes, and this write fails (a failed removal is not reported).
    if (!named) ::unlink(path.c_str());
    return std::unexpected(io_error(err));
  }
  AtomicFile file(target, path, fd);
  file.registered_ = std::move(registered);
  file.made_ = std::move(made);
  return file;
}

int AtomicFile::flush() {
  if (failed_ == 0 && !buffer_.empty()) failed_ = write_all(fd_, buffer_);
  buffer_.clear();
  return failed_;
}

void AtomicFile::sync_behind() {
  const std::uint64_t written = size_ - buffer_.size();
  if (failed_ != 0 || written - synced_at_ < kSyncBytes) return;
  if (behind_) {
    if (behind_->synced.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    if (const int err = sync_done(); err != 0) {
      failed_ = err;
      return;
    }
  }
  // With no thread to be had the sync at seal does it all.
  auto sync = threads::try_async([fd = fd_] { return fdatasync_retrying(fd); });
  if (!sync) return;
  behind_ = std::make_unique<Behind>(Behind{std::move(*sync)});
  synced_at_ = written;
}

int AtomicFile::sync_done() {
  if (!behind_) return 0;
  const int err = behind_->synced.get();
  behind_.reset();
  return err;
}

std::expected<void, SlStoreError> AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0 && failed_ == 0) failed_ = EBADF;
  if (failed_ != 0) return std::unexpected(io_error(failed_));
  size_ += bytes.size();
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
    buffer_.append(bytes);
    return {};
  }
  // Large pieces go straight to the file after what is buffered.
  if (flush() == 0) failed_ = write_all(fd_, bytes);
  if (failed_ != 0) return std::unexpected(io_error(failed_));
  sync_behind();
  return {};
}

std::expected<void, SlStoreError> AtomicFile::seal() {
  if (sealed_) return {};
  if (fd_ < 0 && failed_ == 0) failed_ = EBADF;
  int err = flush();
  // A sync's failure is reported once for the file: it is kept here, as
  // the final sync may not see it again.
  if (const int behind = sync_done(); err == 0) err = behind;
  if (err == 0) err = fsync_retrying(fd_);
  if (fd_ >= 0) {
    const int closed = close_fd(fd_);
    fd_ = -1;
    if (err == 0) err = closed;
  }
  if (err != 0) {
    failed_ = err;
    discard();
    return std::unexpected(io_error(err));
  }
  sealed_ = true;
  return {};
}

std::expected<void, SlStoreError> AtomicFile::commit() {
  if (auto sealed = seal(); !sealed) return sealed;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    failed_ = errno;
    sealed_ = false;
    discard();
    return std::unexpected(io_error(failed_));
  }
  temp_.clear();
  sealed_ = false;
  registered_.release();
  made_.keep();
  return {};
}

void AtomicFile::discard() {
  sync_done();  // the descriptor stays open until the sync beside is done
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  registered_.release();
  buffer_.clear();
  buffer_.shrink_to_fit();
  made_ = output::MadeDirectories();  // the directories made for it go, if empty
}

}  // namespace sl_store::files
