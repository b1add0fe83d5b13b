#pragma once
// End-to-end cases that read and write files: like the case folders of
// case_folders.hpp, but each case runs in a fresh working directory that
// holds a copy of the folder's `files/`, so `args` can name its inputs by
// relative paths, and afterwards the directory is checked for what the run
// wrote.

#include <cstddef>
#include <filesystem>

#include "sl_testing/case_folders.hpp"

namespace sl_testing {

/// Runs `program` once per case folder below `cases` (in name order) in a
/// fresh directory holding a copy of the folder's `files/` (when present);
/// checks `stdout`, `stderr` (marks replaced, and "{cwd}" by the canonical
/// path of that directory) and `status`, and that the
/// directory then holds exactly the copied files and those the folder's
/// optional `written` lists (one relative path a line). Returns the number
/// of folders run.
std::size_t run_case_folders_in_copies(const std::filesystem::path& cases,
                                       const std::filesystem::path& program,
                                       const CaseMarks& marks);

}  // namespace sl_testing
