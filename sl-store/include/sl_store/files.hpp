#pragma once
// File primitives every library shares: a whole-file read that grows with
// the bytes that arrive and stops at the reader's cap, plain whole-file
// writes, a write(2) loop, and a streaming writer that builds its file in an
// exclusive temporary and renames it into place only when told to.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sl_store/cleanup.hpp"
#include "sl_store/error.hpp"
#include "sl_store/output.hpp"

namespace sl_store::files {

/// A cap no file reaches: the read is limited only by memory.
inline constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();

/// Why a whole-file read failed: a system call's error, or a file larger
/// than the reader takes.
struct ReadError {
  int os_errno = 0;        ///< the failing call's errno; 0 when the file passed the cap
  std::uint64_t size = 0;  ///< over the cap: the size the file states, 0 when it states none
  std::uint64_t cap = 0;   ///< over the cap: the reader's cap

  bool over_cap() const { return os_errno == 0; }
  /// The reason alone: the os error text, or "the file holds {size} bytes,
  /// more than the limit of {cap} bytes" ("the file holds more than the
  /// limit of {cap} bytes" when it states no size).
  std::string reason() const;
  /// One line naming the file by `name`: "{name}: {reason}".
  std::string message(std::string_view name) const;
};

/// A file read front to back in pieces the caller sizes, under the same cap
/// as `read_file`: a regular file stating more than the cap is refused at
/// `open`, and a file that yields more is refused once the byte past the cap
/// arrives. Move-only; the descriptor is closed on destruction.
class FileReader {
 public:
  /// Opens the file for reading; the open's errno, or over the cap.
  static std::expected<FileReader, ReadError> open(const std::filesystem::path& path,
                                                   std::uint64_t cap = kNoCap);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  /// Appends up to `most` further bytes to `out`, fewer only at the file's
  /// end, and returns how many; 0 once the end is reached. A read's errno,
  /// or over the cap, otherwise.
  std::expected<std::size_t, ReadError> append_to(std::string& out, std::size_t most);

  /// The size a regular file states (0 for any other file): a hint only.
  std::uint64_t stated_size() const { return stated_; }
  /// The bytes read so far.
  std::uint64_t bytes_read() const { return read_; }

 private:
  FileReader(int fd, std::uint64_t stated, std::uint64_t cap);

  int fd_ = -1;
  std::uint64_t stated_ = 0;
  std::uint64_t cap_ = kNoCap;
  std::uint64_t read_ = 0;
};

/// The whole file's bytes. The buffer's memory is taken as the bytes
/// arrive: a size the file states only sizes its first room (address space,
/// at most 256 MiB), so a sparse or endless file costs no more than the
/// bytes it yields and the cap; a regular file stating more than `cap` bytes is
/// refused before any read, and any file that yields more than `cap` bytes
/// is refused as soon as the byte past the cap arrives.
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                std::uint64_t cap = kNoCap);

/// write(2) until every byte is out; a signal interruption is retried and a
/// write that takes no byte is ENOSPC. Returns 0 or the errno.
int write_all(int fd, std::string_view bytes);

/// fsync(2), a signal interruption retried. Returns 0 or the errno.
int fsync_retrying(int fd);

/// fdatasync(2), a signal interruption retried: the bytes and what reading
/// them back needs (the size, the blocks), not the times. 0 or the errno.
int fdatasync_retrying(int fd);

/// Starts the write-back of `length` bytes from `offset` without waiting
/// for it (sync_file_range with SYNC_FILE_RANGE_WRITE), so that a later
/// sync finds them on their way. A hint only: it makes nothing durable, and
/// a failure of the write-back shows at that sync.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

/// One plain whole-file write: the file is created or truncated and gets
/// every byte (not atomic). The errno of the failure otherwise.
std::expected<void, int> write_file(const std::filesystem::path& path, std::string_view bytes);

/// The same whole-file write for a text held in pieces: the pieces are
/// gathered in order by the write itself, never joined in memory first.
std::expected<void, int> write_pieces(const std::filesystem::path& path,
                                      std::span<const std::string_view> pieces);

/// A file written as a stream and placed atomically: the bytes go to an
/// exclusively created temporary beside the target (through a buffer of
/// 1 MiB; every 4 MiB that pass it are forced to disk on a thread of their
/// own while the writing goes on), and `commit` forces the rest to disk and
/// renames the temporary over the target. Destroyed without a commit, or
/// after a failed one, the temporary is removed and the target is untouched.
/// The temporary is registered with sl_store::cleanup while it exists, so a
/// terminating signal removes it too.
class AtomicFile {
 public:
  /// Creates the temporary, and missing parent directories of `target`
  /// (removed again, when empty, unless the file is placed).
  /// The temporary is `temp` when given (a leftover at that path is
  /// unlinked, never followed), else a fresh name of
  /// `sl_store::atomic::temp_path_for`. The first failure as Io.
  static std::expected<AtomicFile, error::SlStoreError> create(
      const std::filesystem::path& target, std::optional<std::filesystem::path> temp = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  /// Appends the bytes. After a failure every later call fails the same way.
  std::expected<void, error::SlStoreError> write(std::string_view bytes);
  /// Writes what is buffered, syncs and closes: the temporary is whole on
  /// disk, and `commit` then only renames it. On failure the temporary is
  /// removed. A second call does nothing.
  std::expected<void, error::SlStoreError> seal();
  /// Seals the file unless it is sealed, then renames it over the target.
  std::expected<void, error::SlStoreError> commit();
  /// Closes and removes the temporary; the target stays as it was.
  void discard();

  /// The bytes written so far (buffered ones included).
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& temp_path() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd);
  int flush();
  /// Starts forcing the bytes in the file to disk on a thread of its own
  /// once 4 MiB more are there, unless the last such sync still runs; a
  /// failure of the last one fails the file.
  void sync_behind();
  /// Waits for the sync started last, if any; 0 or its errno.
  int sync_done();
  struct Behind;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  int failed_ = 0;
  bool sealed_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t synced_at_ = 0;     ///< the bytes in the file when the last sync started
  std::unique_ptr<Behind> behind_;  ///< the sync running beside the writes
  std::string buffer_;
  cleanup::Entry registered_;
  output::MadeDirectories made_;  ///< kept once the file is placed
};

}  // namespace sl_store::files
