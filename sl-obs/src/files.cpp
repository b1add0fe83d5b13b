#include "sl_obs/files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "sl_nexrad/text.hpp"
#include "sl_store/error.hpp"

namespace sl_obs {

std::string absolute_uri(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) {
    fs::path cwd = fs::current_path(ec);
    if (ec) {
      resolved = path;
    } else if (path.is_absolute()) {
      resolved = path;
    } else {
      std::string joined = cwd.native();
      if (joined.empty() || joined.back() != '/') joined += '/';
      joined += path.native();
      resolved = joined;
    }
  }
  std::string out = sl_nexrad::text::path_text(resolved);
  if (out.starts_with("\\\\?\\")) out.erase(0, 4);
  return out;
}

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st{};
  const std::size_t stated =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // The bytes are read straight into the string: room for the stated size
  // and one byte more, so the end shows in the same pass; a file that turns
  // out longer gets twice the room each time.
  std::string out;
  std::size_t size = 0;
  std::size_t room = stated + 1;
  int err = 0;
  bool end = false;
  while (!end && err == 0) {
    out.resize_and_overwrite(room, [&](char* p, std::size_t n) {
      while (size < n) {
        ssize_t got = ::read(fd, p + size, n - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          err = errno;
          break;
        }
        if (got == 0) {
          end = true;
          break;
        }
        size += static_cast<std::size_t>(got);
      }
      return size;
    });
    room = std::max(room * 2, size + (std::size_t{1} << 16));
  }
  ::close(fd);
  if (err != 0) return std::unexpected(err);
  return out;
}

std::expected<void, int> write_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A regular file that takes no byte of a non-empty write is full.
      int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> write_pieces(const std::filesystem::path& path,
                                      std::span<const std::string_view> pieces) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < left.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, left.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A regular file that takes no byte of a non-empty write is full.
      int err = n < 0 ? errno : ENOSPC;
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
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace sl_obs

namespace sl_obs {

std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path) {
  std::expected<std::string, int> bytes = read_file(path);
  if (!bytes) return std::unexpected(sl_store::error::os_error_text(bytes.error()));
  if (std::optional<sl_nexrad::text::Utf8Error> bad = sl_nexrad::text::utf8_error(*bytes)) {
    return std::unexpected(bad->message());
  }
  return std::move(*bytes);
}

}  // namespace sl_obs
