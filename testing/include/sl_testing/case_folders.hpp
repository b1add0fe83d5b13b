#pragma once
// End-to-end cases kept as data: `<cases>/<name>/` holds `args` (one
// argument per line), and the expected `stdout`, `stderr` and `status`. In
// the expected texts a mark such as "{usage}" stands for a text the runner
// is given.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sl_testing {

/// A mark and the text that replaces it in the expected files.
using CaseMarks = std::vector<std::pair<std::string, std::string>>;

/// Runs `program` once per case folder below `cases` (in name order) and
/// checks its standard output, standard error and exit status; returns the
/// number of folders run.
std::size_t run_case_folders(const std::filesystem::path& cases,
                             const std::filesystem::path& program, const CaseMarks& marks);

/// The expected file's text with every mark replaced.
std::string expected_text(const std::filesystem::path& file, const CaseMarks& marks);

/// `text` with every occurrence of `mark` replaced by `by`.
std::string replaced(std::string text, std::string_view mark, std::string_view by);

}  // namespace sl_testing
