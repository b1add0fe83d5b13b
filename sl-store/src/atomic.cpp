#include "sl_store/atomic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace sl_store::atomic {

namespace fs = std::filesystem;
using error::io_error;
using error::SlStoreError;

namespace {

// Counts the temporary names made by this process; threads never share one.
std::atomic<std::uint64_t> temp_counter{0};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF). The store sits below the text helpers, so it
// keeps this one check of its own.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80                   ? 1
                      : (b >= 0xC2 && b <= 0xDF) ? 2
                      : (b >= 0xE0 && b <= 0xEF) ? 3
                      : (b >= 0xF0 && b <= 0xF4) ? 4
                                                 : 0;
    if (len == 0 || i + len > s.size()) return false;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// The target's final component when it is an ordinary file name.
std::string ordinary_name(const fs::path& target) {
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return {};
  return name;
}

// write(2) until every byte is out; a signal interruption is retried.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Steps 3 to 6: exclusive create, write, sync, close. Returns 0 or the errno
// of the first failure; the descriptor is closed in every case.
int write_temporary(const fs::path& temp, std::string_view bytes) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  // The bytes are in memory in one piece: content under 1 MiB would be
  // gathered whole in the 1 MiB write buffer and written by one flush, and
  // larger content bypasses the buffer, so both go straight to the file
  // without an intermediate copy.
  int err = write_all(fd, bytes);
  if (err == 0) err = fsync_retrying(fd);
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

fs::path temp_path_for(const fs::path& target) {
  std::string name = ordinary_name(target);
  if (name.empty() || !valid_utf8(name)) name = "artifact";
  const std::uint64_t n = temp_counter.fetch_add(1, std::memory_order_seq_cst);
  const std::string temp_name =
      "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  if (ordinary_name(target).empty()) return target / temp_name;
  fs::path temp = target;
  temp.replace_filename(temp_name);
  return temp;
}

std::expected<void, SlStoreError> atomic_write_bytes(const fs::path& target,
                                                     std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(io_error(ec.value()));
  }
  const fs::path temp = temp_path_for(target);
  int err = write_temporary(temp, bytes);
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err == 0) return {};
  // Whatever lies at the temporary path goes, a leftover of an earlier
  // process with the same id included; a failed removal is not reported.
  ::unlink(temp.c_str());
  return std::unexpected(io_error(err));
}

}  // namespace sl_store::atomic
