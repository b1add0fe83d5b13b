/*
 * Runs a program once for each case folder, in name order, and compares its output and exit code
 * with the files stored there. Expected texts may hold marks, which are replaced by values known
 * only at run time before the comparison.
 */
#include "sl_testing/case_folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "sl_testing/support.hpp"

namespace sl_testing {

namespace fs = std::filesystem;

std::string expected_text(const fs::path& file, const CaseMarks& marks) {
  std::string text = slurp(file);
  // Marks apply in order, so a later mark is also replaced inside text that an earlier one put in.
  for (const auto& [mark, by] : marks) text = replaced(std::move(text), mark, by);
  return text;
}

std::string replaced(std::string text, std::string_view mark, std::string_view by) {
  // The search goes on behind the inserted text, so a replacement that contains the mark is not
  // expanded again: "a" to "aa" turns "aba" into "aabaa". The mark must not be empty, as an empty
  // one is found at every position.
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + by.size())) {
    text.replace(at, mark.size(), by);
  }
  return text;
}

std::size_t run_case_folders(const fs::path& cases, const fs::path& program,
                             const CaseMarks& marks) {
  std::vector<fs::path> folders;
  for (const fs::directory_entry& e : fs::directory_iterator(cases)) {
    if (e.is_directory()) folders.push_back(e.path());
  }
  std::ranges::sort(folders);
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.filename().string());
    std::vector<std::string> args = lines_of(slurp(folder / "args"));
    args.insert(args.begin(), program.string());
    RunResult r = run(args);
    EXPECT_EQ(r.out, expected_text(folder / "stdout", marks));
    EXPECT_EQ(r.err, expected_text(folder / "stderr", marks));
    // The status file ends in a newline: exit code 2 matches "2\n".
    EXPECT_EQ(std::to_string(r.exit_code) + "\n", slurp(folder / "status"));
  }
  return folders.size();
}

}  // namespace sl_testing
