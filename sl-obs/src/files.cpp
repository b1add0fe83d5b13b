/*
 * Wraps file reading and writing in the error forms callers want, an errno or a sentence, and
 * turns a path into absolute text. Text read as UTF-8 is checked in full before it is returned.
 */
#include "sl_obs/files.hpp"

#include "sl_nexrad/text.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"

namespace sl_obs {

std::string absolute_uri(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  // A path that does not exist ends up here. It is then joined to the working directory as
  // written, without resolving links or "..".
  if (ec) {
    fs::path cwd = fs::current_path(ec);
    // With no working directory either, the path is returned as it was given, even if relative.
    if (ec) {
      resolved = path;
    } else if (path.is_absolute()) {
      resolved = path;
    } else {
      std::string joined = cwd.native();
      // The root directory already ends in a slash and must not get a second one.
      if (joined.empty() || joined.back() != '/') joined += '/';
      joined += path.native();
      resolved = joined;
    }
  }
  std::string out = sl_nexrad::text::path_text(resolved);
  // Removes the four characters of the Windows verbatim path prefix.
  if (out.starts_with("\\\\?\\")) out.erase(0, 4);
  return out;
}

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  auto bytes = sl_store::files::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().os_errno);
  return std::move(*bytes);
}

std::expected<void, int> write_file(const std::filesystem::path& path, std::string_view bytes) {
  return sl_store::files::write_file(path, bytes);
}

}  // namespace sl_obs

namespace sl_obs {

std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path,
                                                  std::uint64_t cap) {
  auto bytes = sl_store::files::read_file(path, cap);
  if (!bytes) return std::unexpected(bytes.error().reason());
  if (std::optional<sl_nexrad::text::Utf8Error> bad = sl_nexrad::text::utf8_error(*bytes)) {
    return std::unexpected(bad->message());
  }
  return std::move(*bytes);
}

}  // namespace sl_obs
