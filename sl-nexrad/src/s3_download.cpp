// The object download cache: "<cache>/nexrad/<bucket>/<key segments>",
// reused by size, filled through the atomic store so a cached file is never
// partial.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "s3_keys.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/s3.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_store/atomic.hpp"
#include "sl_store/error.hpp"

namespace sl_nexrad::s3 {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSlack = 16'777'216;
constexpr std::uint64_t kFloor = 67'108'864;

Error refused_key(std::string_view key, std::string_view bucket, const fs::path& bucket_dir) {
  return boxed_error("S3 key " + text::quoted(key) +
                     " does not name a file under the cache directory for s3://" +
                     std::string(bucket) + "/ (" + text::path_text(bucket_dir) +
                     "); a key is localized one segment at a time, so a key whose segments walk "
                     "back out of that directory would put bucket bytes somewhere this client "
                     "never offered to manage, and nothing about the listing that carried it "
                     "would say so");
}

// The key's segments as path components: empty segments inside the key
// count as nothing (repeated separators are one), a "." only at the start,
// where it refuses the key like "..". A leading "/" refuses it too: the
// store holds "/a" and "a" as two objects, and both would land in one slot.
// Absent when the key does not name a file below the bucket's directory.
std::optional<std::vector<std::string_view>> placed_segments(std::string_view key) {
  if (key.find_first_of("\\:") != std::string_view::npos || has_control_character(key) ||
      key.starts_with('/')) {
    return std::nullopt;
  }
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  bool at_start = true;
  while (start <= key.size()) {
    std::size_t slash = key.find('/', start);
    if (slash == std::string_view::npos) slash = key.size();
    const std::string_view segment = key.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty()) continue;
    if (segment == ".." || (segment == "." && at_start)) return std::nullopt;
    at_start = false;
    if (segment != ".") kept.push_back(segment);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// The whole content of an open file of `size` bytes; absent when it holds
// another number of bytes by the time it is read. The buffer grows with the
// bytes that arrive (never from the size alone) and the read stops one byte
// past `size`.
Result<std::optional<std::string>> read_exactly(int fd, std::uint64_t size) {
  constexpr std::size_t kStep = 1 << 20;
  std::string bytes;
  std::uint64_t got = 0;
  while (got <= size) {
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(size + 1 - got, kStep));
    bytes.resize(static_cast<std::size_t>(got) + room);
    const ssize_t n = ::read(fd, bytes.data() + got, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sl_store::error::os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  if (got != size) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

// The cached file's bytes when reuse applies: a regular file (links
// followed) of exactly the listed size. Absent when a download is needed.
Result<std::optional<std::string>> reusable_copy(const fs::path& path, std::uint64_t size) {
  // A name that does not lead to an existing file (missing, a link that
  // loops or leads nowhere, a directory that cannot be searched) is no
  // cached copy: the object is downloaded.
  if (!is_cached_copy(path, size)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(sl_store::error::os_error_text(errno));
  // The name may have been replaced since it was looked at: only a regular
  // file is read.
  Result<std::optional<std::string>> bytes = std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    bytes = fail(sl_store::error::os_error_text(errno));
  } else if (S_ISREG(info.st_mode)) {
    bytes = read_exactly(fd, size);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

bool is_cached_copy(const fs::path& path, std::uint64_t size) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == size;
}

Result<fs::path> place_key(const fs::path& bucket_dir, std::string_view bucket,
                           std::string_view key) {
  auto segments = placed_segments(key);
  if (!segments) return std::unexpected(refused_key(key, bucket, bucket_dir));
  fs::path path = bucket_dir;
  for (std::string_view segment : *segments) path /= std::string(segment);
  return path;
}

Result<fs::path> cached_volume_path(const fs::path& cache_root, std::string_view bucket,
                                    std::string_view key) {
  return place_key(cache_root / "nexrad" / std::string(bucket), bucket, key);
}

std::uint64_t download_body_limit(std::uint64_t listed_size) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t padded = listed_size > top - kSlack ? top : listed_size + kSlack;
  return std::max(padded, kFloor);
}

Result<DownloadedObject> download_object(HttpAgent& agent, const S3Endpoint& endpoint,
                                         const fs::path& cache_root, std::string_view bucket,
                                         const S3Object& object, bool reuse) {
  auto path = cached_volume_path(cache_root, bucket, object.key);
  if (!path) return std::unexpected(path.error());
  if (reuse) {
    auto cached = reusable_copy(*path, object.size);
    if (!cached) return std::unexpected(concerning(text::path_text(*path), cached.error()));
    if (*cached) {
      std::string digest = hex_sha256(**cached);
      return DownloadedObject{*path, std::move(**cached), std::move(digest), true};
    }
  }
  const std::string url = endpoint.bucket_root(bucket) + url_path_encode(object.key);
  const std::string shown = without_userinfo(url);
  auto answer = agent.get(url, download_body_limit(object.size), BodyForm::as_published);
  if (!answer) return std::unexpected(concerning(shown, answer.error()));
  if (answer->body_error) return std::unexpected(concerning(shown, *answer->body_error));
  if (auto unkept = unkept_status(answer->head)) {
    return std::unexpected(concerning(shown, std::move(*unkept)));
  }
  std::string& bytes = answer->body;
  if (object.size != 0 && bytes.size() != object.size) {
    return fail("downloaded byte count mismatch for " + object.key + ": expected " +
                std::to_string(object.size) + ", got " + std::to_string(bytes.size()));
  }
  if (auto written = sl_store::atomic::atomic_write_bytes(*path, bytes); !written) {
    return fail(text::path_text(*path) + ": " + written.error().message());
  }
  std::string digest = hex_sha256(bytes);
  return DownloadedObject{*path, std::move(bytes), std::move(digest), false};
}

}  // namespace sl_nexrad::s3
