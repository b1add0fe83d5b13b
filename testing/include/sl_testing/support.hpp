#pragma once
// Test support: temporary directories, the bundled sample files, running a
// real program, and clearing the proxy variables.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sl_testing {

/// A fresh directory under the system temp folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// A file of the bundled sample data ("igra2/USM00070026-data.txt.zip").
std::filesystem::path sample(std::string_view relative);

/// A built program of this tree ("sl-obs/bin/igra2/sl_igra2").
std::filesystem::path program(std::string_view relative);

/// The names in the folder `dir`, sorted; none when it does not exist.
std::set<std::string> names_in(const std::filesystem::path& dir);

/// Reads a whole file; fails the test when it cannot.
std::string slurp(const std::filesystem::path& path);
/// Every entry of the folder `dir` by name: a file's bytes, or "<directory>"
/// for a folder (its contents are not read).
using Files = std::map<std::string, std::string>;
Files files_of(const std::filesystem::path& dir);
/// The lines of `text` cut at LF (a final LF ends the last line; no empty
/// line follows it; a last line without one is kept).
std::vector<std::string> lines_of(const std::string& text);
/// The comma-separated fields of one line of an unquoted CSV table.
std::vector<std::string> csv_fields(const std::string& line);
/// Writes a whole file, creating parent directories.
void spit(const std::filesystem::path& path, std::string_view bytes);
/// A sparse file of `size` bytes with no block on disk (ftruncate), creating
/// parent directories; fails the test when it cannot.
void sparse_file(const std::filesystem::path& path, std::uint64_t size);

/// What a finished process left.
struct RunResult {
  int exit_code = -1;  ///< exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs `argv[0]` with the arguments, no standard input, in `cwd` when given.
RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

/// Unsets the proxy variables (both cases) for the rest of the process.
void clear_proxy_env();

/// Makes every thread started from now on fail to start (std::thread and
/// std::async throw std::system_error, as when the system has no thread to
/// give): the default stack of a new thread becomes larger than any address
/// space. For a child process (a death test): the process cannot undo it.
/// False when the default could not be set.
bool refuse_new_threads();

}  // namespace sl_testing
