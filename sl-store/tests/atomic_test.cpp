/*
 * Tests that an atomic write leaves its target with either the old bytes or the new ones, and what
 * becomes of the temporary file beside it. The temporary's name carries the process id and a
 * counter, which lets a test foretell the next name or tell whose leftover it found. Failures are
 * provoked with real files and directories, and with a size limit set in a forked child. The last
 * test kills forked writers at varying moments and inspects what they leave.
 */
#include "sl_store/atomic.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using sl_store::atomic::atomic_write_bytes;
using sl_store::atomic::temp_path_for;

namespace {

// Reads the digits after the last dash, so dashes in the target's own name do no harm; a name
// without digits there makes stoull throw.
std::uint64_t counter_of(const fs::path& temp) {
  const std::string s = temp.filename();
  return std::stoull(s.substr(s.rfind('-') + 1));
}

// The id of the test process itself. A forked child writes under another id, which is why the kill
// test builds its prefix from what fork returned.
const std::string kPid = std::to_string(::getpid());

}  // namespace

TEST(TempPathFor, HiddenSiblingWithPidAndCounter) {
  const fs::path first = temp_path_for("cache/a.bin");
  // The starting value is not fixed, as earlier calls in this process may have moved the counter.
  // It is read from the first name, and the very next call must give one more.
  const std::uint64_t n = counter_of(first);
  EXPECT_EQ(first, fs::path("cache/.a.bin.tmp-" + kPid + "-" + std::to_string(n)));
  EXPECT_EQ(temp_path_for("cache/a.bin"),
            fs::path("cache/.a.bin.tmp-" + kPid + "-" + std::to_string(n + 1)));

  struct Case {
    fs::path target;
    std::string prefix;  // expected path before the counter value
  };
  // A name that is not UTF-8, an empty one and ".." cannot be used in the temporary's name, so
  // "artifact" takes their place.
  const std::vector<Case> cases = {
      {"cache/\xff.bin", "cache/.artifact.tmp-" + kPid + "-"},
      {"cache/", "cache/.artifact.tmp-" + kPid + "-"},
      {"a.bin", ".a.bin.tmp-" + kPid + "-"},
      {"/d/..", "/d/../.artifact.tmp-" + kPid + "-"},
  };
  for (const Case& c : cases) {
    const std::string got = temp_path_for(c.target);
    EXPECT_EQ(got.substr(0, c.prefix.size()), c.prefix) << c.target;
    EXPECT_EQ(got.find_first_not_of("0123456789", c.prefix.size()), std::string::npos) << got;
  }
}

TEST(AtomicWrite, WritesExactlyTheBytesAndLeavesNoTemporary) {
  sl_testing::TempDir dir;
  // Each entry replaces the one before it in the same file, so "new" after the longer text would
  // show any old bytes left at the end.
  const std::vector<std::string> contents = {
      "",
      "old and longer content",
      "new",
      std::string(1 << 20, 'm'),        // exactly the buffer size: written straight
      std::string((1 << 20) - 1, 'b'),  // just under: through the buffer
      std::string((1 << 20) + 7, 'x'),
  };
  // Neither "deep" nor "er" exists yet: the first write has to make both.
  const fs::path target = dir / "deep" / "er" / "obj.bin";
  for (const std::string& bytes : contents) {
    ASSERT_TRUE(atomic_write_bytes(target, bytes).has_value()) << bytes.size();
    EXPECT_EQ(sl_testing::slurp(target), bytes);
    EXPECT_EQ(sl_testing::names_in(target.parent_path()), std::set<std::string>{"obj.bin"});
  }
  // The renamed temporary brings its own mode along, so a temporary made read-only would show
  // here.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST(AtomicWrite, FailuresRemoveTheTemporaryAndKeepTheTarget) {
  sl_testing::TempDir dir;
  // A target that is a directory: the rename fails, the directory stays.
  fs::create_directory(dir / "isdir");
  // The file inside shows that the directory was neither emptied nor replaced.
  sl_testing::spit(dir / "isdir" / "kept", "k");
  auto r = atomic_write_bytes(dir / "isdir", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "i/o error: Is a directory (os error 21)");
  EXPECT_EQ(r.error().debug(), "Io(Is a directory (os error 21))");
  EXPECT_EQ(r.error().cause(), std::errc::is_a_directory);
  // The temporary would lie beside "isdir", so this listing would show it.
  EXPECT_EQ(sl_testing::names_in(dir.path()), std::set<std::string>{"isdir"});
  EXPECT_EQ(sl_testing::slurp(dir / "isdir" / "kept"), "k");

  // A parent that is a regular file: nothing else happens.
  sl_testing::spit(dir / "plain", "p");
  r = atomic_write_bytes(dir / "plain" / "sub" / "x", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "i/o error: Not a directory (os error 20)");
  EXPECT_EQ(sl_testing::slurp(dir / "plain"), "p");

  // A leftover at the next temporary name: the exclusive create refuses to
  // share it, and the leftover goes with the failure.
  const fs::path target = dir / "obj";
  sl_testing::spit(target, "old");
  // Asking for a name uses up a counter value: if this call gives 7, the write below takes 8.
  // Another call for a name in between would make the leftover miss.
  const std::uint64_t next = counter_of(temp_path_for(target)) + 1;
  const fs::path leftover = dir / (".obj.tmp-" + kPid + "-" + std::to_string(next));
  sl_testing::spit(leftover, "stale");
  r = atomic_write_bytes(target, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "i/o error: File exists (os error 17)");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(sl_testing::slurp(target), "old");
}

TEST(AtomicWrite, WriteFailureRemovesTheTemporary) {
  // A file-size limit makes the write itself fail (EFBIG) in a child.
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "obj", "old");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The 5000 bytes cannot fit under 1000, and with SIGXFSZ ignored the write returns EFBIG
    // instead of ending the process. The limit stays with the child, so the parent's later writes
    // are not bound by it.
    const rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = atomic_write_bytes(dir / "obj", std::string(5000, 'x'));
    // An expectation that failed in the child would not reach the parent, so the verdict travels
    // as the exit status. _exit also skips the child's copy of `dir`, whose destructor must not
    // run here.
    const bool ok = !r && r.error().message() == "i/o error: File too large (os error 27)";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(sl_testing::names_in(dir.path()), std::set<std::string>{"obj"});
  EXPECT_EQ(sl_testing::slurp(dir / "obj"), "old");
}

TEST(AtomicWrite, KilledWriterLeavesOldOrNewContentAndOnlyItsTemporary) {
  sl_testing::TempDir dir;
  const fs::path target = dir / "obj.bin";
  // Distinct sizes and fillers, one past the buffer size, so that a short or
  // mixed file matches none of them.
  const std::vector<std::string> contents = {std::string(1, 'a'), std::string(300 * 1024, 'b'),
                                             std::string((1 << 20) + 4096, 'c')};
  ASSERT_TRUE(atomic_write_bytes(target, contents[0]).has_value());
  // The fixed seed repeats the same delays in each run, though where in a write the kill lands
  // still varies.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> delay_us(0, 5000);
  int leftovers = 0;
  for (int round = 0; round < 20; ++round) {
    // The pipe holds the kill back until the child has finished one write, so process start-up
    // does not use up the delay.
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Reports its first completed write, then writes until it is killed.
      for (int i = 1; i <= 2000; ++i) {
        // Counting from 1, the child begins with the 300 KiB content and then goes round all
        // three.
        if (!atomic_write_bytes(target, contents[i % contents.size()])) ::_exit(2);
        if (i == 1 && ::write(started[1], "s", 1) != 1) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(started[1]);
    char byte = 0;
    EXPECT_EQ(::read(started[0], &byte, 1), 1);  // 0 only if the child died first
    ::close(started[0]);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Being killed is the normal end, and status 0 is fine too, for a child that got through its
    // 2000 writes first. Only 2 and 3, its own failure reports, stop the test.
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) > 0);

    const std::string now = sl_testing::slurp(target);
    // Which of the three contents is there depends on the moment of the kill; it only has to be
    // one of them whole.
    EXPECT_NE(std::find(contents.begin(), contents.end(), now), contents.end())
        << "round " << round << ": " << now.size() << " bytes";
    const std::string temp_prefix = ".obj.bin.tmp-" + std::to_string(pid) + "-";
    std::set<std::string> names = sl_testing::names_in(dir.path());
    names.erase("obj.bin");
    // The child writes one file at a time, so a kill can strand no more than one temporary.
    EXPECT_LE(names.size(), 1u);
    for (const std::string& name : names) {
      EXPECT_TRUE(name.starts_with(temp_prefix) && name.size() > temp_prefix.size() &&
                  name.find_first_not_of("0123456789", temp_prefix.size()) == std::string::npos)
          << name;
      // Removed so that the next round's listing holds only what its own child left.
      fs::remove(dir / name);
      ++leftovers;
    }
  }
  // Recorded and not checked: timing alone decides how many kills landed while a temporary
  // existed.
  RecordProperty("leftovers", leftovers);
}
