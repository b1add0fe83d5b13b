/*
 * Finds the contained reader program and accepts it only if it carries the revision the caller
 * names. of_this_build first has locate choose a path from where the running program lies, then
 * has check_build read that file piece by piece. Each piece goes through revision_in, which shares
 * one offset with check_build so that a marker split between two reads is still found. A failure
 * comes back as one line of text.
 */
#include "sl_store/reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>

#include "sl_store/child.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"

namespace sl_store::reader {

namespace {

constexpr std::string_view kMarker = "NIMBO_BRIDGE_SOURCE_REV=";
constexpr std::size_t kRevisionDigits = 40;
constexpr std::size_t kPiece = std::size_t{1} << 20;

// The revision right after the first marker in `bytes` that is followed by
// 40 hexadecimal digits; `searched` bytes at the front are known to hold
// none (they were searched before with less after them).
std::optional<std::string> revision_in(std::string_view bytes, std::size_t& searched) {
  for (;;) {
    const std::size_t at = bytes.find(kMarker, searched);
    if (at == std::string_view::npos) break;
    const std::size_t digits = at + kMarker.size();
    // `searched` stays at or before this marker, so check_build keeps the marker's bytes and tries
    // it again with the next piece behind them.
    if (bytes.size() - digits < kRevisionDigits) return std::nullopt;  // more may follow
    const std::string_view rev = bytes.substr(digits, kRevisionDigits);
    if (std::all_of(rev.begin(), rev.end(), [](char c) {
          // Upper-case digits do not count as a revision, since the result is later compared byte
          // for byte.
          return std::isxdigit(static_cast<unsigned char>(c)) != 0 && !std::isupper(c);
        })) {
      return std::string(rev);
    }
    // One byte on, not past the marker and its 40 places: a true marker may begin inside the
    // stretch just refused.
    searched = at + 1;
  }
  // Nothing starts before the last bytes that could still open a marker.
  const std::size_t keep = kMarker.size() + kRevisionDigits;
  // The marker's 24 bytes and 40 digits make 64, so a buffer of 1048576 bytes without a marker
  // sets the offset to 1048512. The max keeps it from moving back behind a marker already refused.
  searched = std::max(searched, bytes.size() > keep ? bytes.size() - keep : std::size_t{0});
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> locate(std::string_view name,
                                                         std::string_view from_bin) {
  std::expected<std::filesystem::path, std::string> own = child::spawned_program("/proc/self/exe");
  if (!own) return std::unexpected(own.error());
  std::error_code ec;
  std::filesystem::path program = *own;
  // The link has to be resolved here, or its parent folder would be /proc/self and not the folder
  // of the program.
  if (program == "/proc/self/exe") program = std::filesystem::read_symlink(program, ec);
  if (ec) {
    return std::unexpected(
        "cannot start the contained reader: the program's own executable "
        "was not found (/proc/self/exe: " +
        error::os_error_text(ec.value()) + ")");
  }
  const std::filesystem::path folder = program.parent_path();
  std::filesystem::path beside = folder / name;
  struct stat st {};
  // A reader beside the program wins. The other path is returned without a look at the disk, so if
  // nothing is there, it shows when check_build opens it.
  if (::stat(beside.c_str(), &st) == 0) return beside;
  // For a program in /opt/bin and a `from_bin` of "../lib" this gives /opt/lib/{name}; the ".." is
  // taken out by text alone.
  return (folder / from_bin / name).lexically_normal();
}

std::expected<void, std::string> check_build(const std::filesystem::path& path,
                                             std::string_view revision) {
  const std::string label = path.string();
  std::expected<files::FileReader, files::ReadError> file =
      files::FileReader::open(path, kMostBytes);
  if (!file)
    return std::unexpected(label + ": cannot start the contained reader: " + file.error().reason());
  std::string bytes;
  std::size_t searched = 0;
  for (;;) {
    std::expected<std::size_t, files::ReadError> got = file->append_to(bytes, kPiece);
    if (!got)
      return std::unexpected(label +
                             ": cannot start the contained reader: " + got.error().reason());
    const bool end = *got == 0;
    if (std::optional<std::string> theirs = revision_in(bytes, searched)) {
      // The first full revision decides; later markers in the file are not looked at.
      if (*theirs == revision) return {};
      return std::unexpected(label + ": the contained reader is of another build (revision " +
                             *theirs + ", this program's " + std::string(revision) + ")");
    }
    if (end) break;
    // Only the bytes that may still open a marker are kept.
    bytes.erase(0, searched);
    // The offset counts from the front of the buffer, which has just moved up to it.
    searched = 0;
  }
  return std::unexpected(label + ": the contained reader carries no build marker");
}

std::expected<std::filesystem::path, std::string> of_this_build(std::string_view name,
                                                                std::string_view from_bin,
                                                                std::string_view revision) {
  std::expected<std::filesystem::path, std::string> path = locate(name, from_bin);
  if (!path) return path;
  if (std::expected<void, std::string> same = check_build(*path, revision); !same) {
    return std::unexpected(same.error());
  }
  return path;
}

}  // namespace sl_store::reader
