#pragma once
// Test support for the contained readers: a program laid out as installed
// (bin/ and the helper folder beside it), and a reader of another build.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sl_testing/support.hpp"

namespace sl_testing {

/// A built program copied into `root`/usr/bin, and where its reader
/// `reader_name` belongs there: `from_bin` (the helper folder relative to
/// bin/) below that folder. The reader itself is not copied.
struct InstalledProgram {
  std::filesystem::path program;
  std::filesystem::path reader;
};
InstalledProgram install_without_reader(const std::filesystem::path& root,
                                        const std::filesystem::path& built_program,
                                        std::string_view from_bin, std::string_view reader_name);

/// The revisions of a reader copied as of another build: `ours` as its
/// marker named it, `theirs` as the copy's names it instead.
struct Revisions {
  std::string ours;
  std::string theirs;
};
/// Writes at `to` (executable) the reader at `from` with its build marker's
/// revision replaced; fails the test when `from` carries no marker.
Revisions copy_of_another_build(const std::filesystem::path& from, const std::filesystem::path& to);

/// Runs `command`, whose program install_without_reader laid out as
/// `laid`, without its reader, then with a copy of `built_reader` of
/// another build, then with `built_reader` itself. Checks that each of the
/// first two ends with `refused_status`, writes nothing on standard output
/// and says one line naming the reader ("{tool}: {reader}: ..."), and that
/// `output` (unless empty) is not there after it; returns the third run.
RunResult run_without_then_with_its_reader(const InstalledProgram& laid,
                                           const std::filesystem::path& built_reader,
                                           const std::vector<std::string>& command,
                                           std::string_view tool, int refused_status,
                                           const std::filesystem::path& output = {});

}  // namespace sl_testing
