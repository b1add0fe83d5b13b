/*
 * Lists the regular files that lie exactly one directory below the given one, each paired with the
 * name of the directory that holds it. Directories are collected first, then their files, and one
 * sort over everything fixes the order. A failure to list a directory fails the whole call, so a
 * partial list is never returned.
 */
#include "sl_obs/wis2/archive_payloads.hpp"

#include <algorithm>
#include <system_error>

#include "sl_nexrad/text.hpp"
#include "sl_store/error.hpp"

namespace sl_obs::wis2 {

namespace fs = std::filesystem;

namespace {

std::unexpected<sl_nexrad::s3::Error> os_failure(const std::error_code& ec) {
  return sl_nexrad::s3::fail(sl_store::error::os_error_text(ec.value()));
}

// The entries of `dir` that pass `keep`; a failure to list the directory or
// to step to its next entry ends it. An entry whose kind cannot be told (a
// dangling link) does not pass.
template <class Keep>
Result<std::vector<fs::path>> entries_of(const fs::path& dir, Keep keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return os_failure(ec);
  std::vector<fs::path> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return os_failure(ec);
    if (keep(*it)) out.push_back(it->path());
  }
  // An iterator whose step fails becomes the end iterator, so the loop stops before its own check
  // and the error is caught here.
  if (ec) return os_failure(ec);
  return out;
}

// Links are followed, so a link to a directory passes.
bool is_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !ec;
}

bool is_regular_file(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec) && !ec;
}

// The path itself is kept as it is; only the label is replaced when the directory's name is not
// UTF-8.
std::string centre_of(const fs::path& file) {
  std::string name = file.parent_path().filename().string();
  return sl_nexrad::text::is_utf8(name) ? name : "unknown";
}

}  // namespace

// Compares component by component, not as plain text: "a/z" comes before "a-b/c", although '-'
// sorts before '/'.
bool path_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

Result<std::vector<Payload>> list_archive_payloads(const fs::path& payloads) {
  std::error_code ec;
  // A path that does not exist or is no directory counts as an empty archive, not as an error.
  if (!fs::is_directory(payloads, ec)) return std::vector<Payload>{};
  auto centres = entries_of(payloads, is_directory);
  if (!centres) return std::unexpected(centres.error());
  std::vector<fs::path> files;
  for (const fs::path& centre : *centres) {
    auto found = entries_of(centre, is_regular_file);
    if (!found) return std::unexpected(found.error());
    files.insert(files.end(), found->begin(), found->end());
  }
  // Directory iteration has no fixed order, so the result needs the sort to be repeatable.
  std::stable_sort(files.begin(), files.end(), path_less);
  std::vector<Payload> out;
  out.reserve(files.size());
  for (fs::path& file : files) {
    // The name has to be taken before the next line moves the path away.
    std::string centre = centre_of(file);
    out.push_back(Payload{std::move(file), std::move(centre)});
  }
  return out;
}

}  // namespace sl_obs::wis2
