/*
 * Runs a program once for each case folder, every time in a fresh temporary directory seeded from
 * the folder's "files", and checks its output, its exit code and the files it leaves. The expected
 * file list is taken before the run and extended by the paths named in "written", then compared
 * with a second listing made afterwards. Only paths are compared, not file contents.
 */
#include "sl_testing/case_dirs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sl_testing/support.hpp"

namespace sl_testing {

namespace fs = std::filesystem;

namespace {

// Every regular file below `dir`, as sorted relative paths.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dir).string());
  }
  // Directory iteration has no fixed order, so two listings compare equal only once sorted.
  std::ranges::sort(out);
  return out;
}

}  // namespace

std::size_t run_case_folders_in_copies(const fs::path& cases, const fs::path& program,
                                       const CaseMarks& marks) {
  std::vector<fs::path> folders;
  for (const fs::directory_entry& e : fs::directory_iterator(cases)) {
    if (e.is_directory()) folders.push_back(e.path());
  }
  std::ranges::sort(folders);
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.filename().string());
    TempDir work;
    if (fs::is_directory(folder / "files")) {
      fs::copy(folder / "files", work.path(), fs::copy_options::recursive);
    }
    // This must come before the run, or files made by the program would count as expected.
    std::vector<std::string> want = files_below(work.path());
    if (fs::exists(folder / "written")) {
      for (std::string& line : lines_of(slurp(folder / "written"))) want.push_back(line);
      std::ranges::sort(want);
    }
    std::vector<std::string> args = lines_of(slurp(folder / "args"));
    args.insert(args.begin(), program.string());
    RunResult r = run(args, work.path());
    CaseMarks with_cwd = marks;
    // The canonical path has symbolic links resolved, as a program sees its own working directory.
    // The mark comes last, so the caller's marks are replaced first.
    with_cwd.emplace_back("{cwd}", fs::canonical(work.path()).string());
    EXPECT_EQ(r.out, expected_text(folder / "stdout", with_cwd));
    EXPECT_EQ(r.err, expected_text(folder / "stderr", with_cwd));
    EXPECT_EQ(std::to_string(r.exit_code) + "\n", slurp(folder / "status"));
    EXPECT_EQ(files_below(work.path()), want);
  }
  return folders.size();
}

}  // namespace sl_testing
