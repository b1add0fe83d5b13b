/*
 * Checks that a program refuses to work while its separate reader executable is missing or comes
 * from another build, and gives it the right reader afterwards. One function lays out the
 * installed tree, one makes a reader with a different revision, and the last goes through the
 * three states in order, returning the final run for the caller to judge.
 */
#include "sl_testing/reader_layout.hpp"

#include <gtest/gtest.h>

#include "sl_testing/support.hpp"

namespace sl_testing {

namespace fs = std::filesystem;

InstalledProgram install_without_reader(const fs::path& root, const fs::path& built_program,
                                        std::string_view from_bin, std::string_view reader_name) {
  const fs::path bin = root / "usr/bin";
  // With from_bin "../libexec" the reader lands in root/usr/libexec. The path is normalised
  // because the expected error messages contain it as text.
  InstalledProgram laid{bin / built_program.filename(),
                        (bin / from_bin / reader_name).lexically_normal()};
  fs::create_directories(bin);
  fs::create_directories(laid.reader.parent_path());
  // copy_file() throws if the target exists, so each root can be used once per program.
  fs::copy_file(built_program, laid.program);
  return laid;
}

Revisions copy_of_another_build(const fs::path& from, const fs::path& to) {
  constexpr std::string_view kMarker = "NIMBO_BRIDGE_SOURCE_REV=";
  std::string bytes = slurp(from);
  const std::size_t marker = bytes.find(kMarker);
  EXPECT_NE(marker, std::string::npos) << from;
  // EXPECT_NE does not return, so this check protects the arithmetic on marker below.
  if (marker == std::string::npos) return {};
  Revisions revisions;
  revisions.ours = bytes.substr(marker + kMarker.size(), 40);
  // Differs from ours in at least the first character, and the equal length leaves the other bytes
  // of the executable at their offsets.
  revisions.theirs = std::string(40, revisions.ours[0] == 'a' ? 'b' : 'a');
  bytes.replace(marker + kMarker.size(), 40, revisions.theirs);
  fs::remove(to);
  spit(to, bytes);
  // The copy must be executable, or the program would fail to start it before comparing revisions.
  fs::permissions(to, fs::perms::owner_all);
  return revisions;
}

RunResult run_without_then_with_its_reader(const InstalledProgram& laid,
                                           const fs::path& built_reader,
                                           const std::vector<std::string>& command,
                                           std::string_view tool, int refused_status,
                                           const fs::path& output) {
  const std::string named = std::string(tool) + ": " + laid.reader.string() + ": ";
  fs::remove(laid.reader);
  RunResult r = run(command);
  EXPECT_EQ(r.exit_code, refused_status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            named + "cannot start the contained reader: No such file or directory (os error 2)\n");
  // A refused run must not leave an output file behind; an empty path means the command writes
  // none.
  if (!output.empty()) {
    EXPECT_FALSE(fs::exists(output));
  }

  const Revisions revisions = copy_of_another_build(built_reader, laid.reader);
  r = run(command);
  EXPECT_EQ(r.exit_code, refused_status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, named + "the contained reader is of another build (revision " +
                       revisions.theirs + ", this program's " + revisions.ours + ")\n");
  if (!output.empty()) {
    EXPECT_FALSE(fs::exists(output));
  }

  // The altered reader must go first, since copy_file() does not overwrite.
  fs::remove(laid.reader);
  fs::copy_file(built_reader, laid.reader);
  return run(command);
}

}  // namespace sl_testing
