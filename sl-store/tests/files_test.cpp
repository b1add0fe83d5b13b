/*
 * Checks reads and writes against real files in a temporary directory that each test makes for
 * itself. Reads are tried whole and piece by piece under a byte cap, and both ways must refuse
 * with the same message. Direct writes replace a file in place, while an AtomicFile goes through
 * create, write, an optional seal and then commit, and leaves the target alone until that last
 * step. Tests that lower the file size limit do so in a child process, because the limit holds for
 * a whole process and would break later tests. The last test also drains the process-wide cleanup
 * registry that temporaries are entered in.
 */
#include "sl_store/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "sl_store/cleanup.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using sl_store::files::AtomicFile;
using sl_store::files::read_file;

namespace {

// Runs `body` in a child whose files may grow to `limit` bytes; true when
// the child reports success.
template <class Body>
bool in_child_with_file_limit(rlim_t limit, Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Past the limit the kernel sends SIGXFSZ, which ends a process by default; with the signal
    // ignored, the write fails with EFBIG instead and the body can examine that error.
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  // A child ended by a signal fails WIFEXITED and so counts as a failure, not as a status of 0.
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(ReadFile, ReadsWholeFilesUpToTheCap) {
  sl_testing::TempDir dir;
  struct Case {
    std::size_t size;
    std::uint64_t cap;
    bool refused;
  };
  // The cap is inclusive: 10 bytes under a cap of 10 pass and 11 are refused. A cap of 0 still
  // admits an empty file, so 0 does not mean unlimited; kNoCap does.
  const std::vector<Case> cases = {
      {0, 0, false},          {0, 10, false},
      {10, 10, false},        {11, 10, true},
      {1, 0, true},           {200000, 200000, false},
      {200001, 200000, true}, {3 << 20, sl_store::files::kNoCap, false},
  };
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values, zero and newline included,
    // before it repeats, so text handling or a shifted block would show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    sl_testing::spit(dir / "f", bytes);
    auto got = read_file(dir / "f", c.cap);
    ASSERT_EQ(got.has_value(), !c.refused) << c.size << " " << c.cap;
    if (got) {
      EXPECT_EQ(*got, bytes);
    } else {
      EXPECT_TRUE(got.error().over_cap());
      EXPECT_EQ(got.error().message("f"), "f: the file holds " + std::to_string(c.size) +
                                              " bytes, more than the limit of " +
                                              std::to_string(c.cap) + " bytes");
    }
  }
}

TEST(ReadFile, SparseAndEndlessFilesCostNoMoreThanTheCap) {
  // A terabyte that takes no block on disk is refused before any read.
  sl_testing::TempDir dir;
  const int fd = ::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  // The shift is done in off_t because 1 << 40 does not fit an int. It gives the 1099511627776
  // bytes the message below states.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
  ::close(fd);
  auto sparse = read_file(dir / "sparse", 1 << 20);
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().message("sparse"),
            "sparse: the file holds 1099511627776 bytes, more than the limit of 1048576 bytes");

  // A device that states no size and never ends stops one byte past the cap.
  auto endless = read_file("/dev/zero", 1 << 20);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message("/dev/zero"),
            "/dev/zero: the file holds more than the limit of 1048576 bytes");
}

TEST(ReadFile, SystemErrorsCarryTheirErrno) {
  sl_testing::TempDir dir;
  auto missing = read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno, ENOENT);
  EXPECT_EQ(missing.error().message("none"), "none: No such file or directory (os error 2)");
  auto directory = read_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().os_errno, EISDIR);
}

TEST(FileReader, PiecesOfAnySizeJoinToTheFileUnderTheSameCap) {
  sl_testing::TempDir dir;
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  sl_testing::spit(dir / "f", bytes);
  // The sizes cover different endings: 999 leaves a last piece of 100 bytes, 100000 takes the file
  // in one full piece and needs a second call that returns 0, and 1 << 20 gets everything in one
  // short piece.
  for (std::size_t most : {1, 999, 65536, 100000, 1 << 20}) {
    auto reader = sl_store::files::FileReader::open(dir / "f");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->stated_size(), bytes.size());
    // The prefix shows that append_to adds to the string and does not overwrite it.
    std::string out = "kept:";
    while (true) {
      auto got = reader->append_to(out, most);
      ASSERT_TRUE(got) << most;
      // Fewer bytes than asked for only at the end.
      if (*got < most) break;
    }
    EXPECT_EQ(out, "kept:" + bytes) << most;
    EXPECT_EQ(reader->bytes_read(), bytes.size());
    // Reading on after the end is no error: it gives 0 bytes each time.
    auto after = reader->append_to(out, most);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 0u);
  }
  // Refused as read_file refuses: before any read when the size says so,
  // at the byte past the cap otherwise.
  auto stated = sl_store::files::FileReader::open(dir / "f", 99999);
  ASSERT_FALSE(stated);
  EXPECT_EQ(stated.error().message("f"), read_file(dir / "f", 99999).error().message("f"));
  // The open succeeds because the device states no size to compare with the cap, so the refusal
  // can only come from a later read.
  auto endless = sl_store::files::FileReader::open("/dev/zero", 5000);
  ASSERT_TRUE(endless);
  std::string zeros;
  auto first = endless->append_to(zeros, 4000);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 4000u);
  auto second = endless->append_to(zeros, 4000);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message("z"), "z: the file holds more than the limit of 5000 bytes");
  // The first call took 4000 bytes and the second 1001: the one byte past the cap proves the file
  // is too long, and it stays in the caller's string although the call failed.
  EXPECT_EQ(zeros.size(), 5001u);
}

TEST(WriteFile, WholeAndPiecewiseWritesReplaceTheContent) {
  sl_testing::TempDir dir;
  // The old content is longer than the new, so a write that did not truncate would leave its tail
  // behind.
  sl_testing::spit(dir / "f", "a much longer old content");
  ASSERT_TRUE(sl_store::files::write_file(dir / "f", "new"));
  EXPECT_EQ(sl_testing::slurp(dir / "f"), "new");
  const std::string_view pieces[] = {"one,", "", "two,", "three"};
  ASSERT_TRUE(sl_store::files::write_pieces(dir / "f", pieces));
  EXPECT_EQ(sl_testing::slurp(dir / "f"), "one,two,three");
  // write_file does not create a missing parent directory.
  EXPECT_EQ(sl_store::files::write_file(dir / "no" / "f", "x").error(), ENOENT);
}

TEST(WritePieces, GathersEveryPieceInOrder) {
  sl_testing::TempDir dir;
  // More pieces than one gather call takes, empty ones among them.
  std::vector<std::string> held;
  std::string expected;
  // Linux takes at most 1024 pieces in one gather call, so 3000 need several. Every seventh is
  // empty, starting with the first.
  for (int i = 0; i < 3000; ++i) {
    held.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + ",");
    expected += held.back();
  }
  // The views point into the strings of `held`, which must not grow from here on: a reallocation
  // would move short strings and leave the views dangling.
  std::vector<std::string_view> pieces(held.begin(), held.end());
  sl_testing::spit(dir / "f", std::string(100000, 'x'));
  ASSERT_TRUE(sl_store::files::write_pieces(dir / "f", pieces));
  EXPECT_EQ(sl_testing::slurp(dir / "f"), expected);
  // An empty list still truncates the file.
  ASSERT_TRUE(sl_store::files::write_pieces(dir / "f", {}));
  EXPECT_EQ(sl_testing::slurp(dir / "f"), "");
  EXPECT_EQ(sl_store::files::write_pieces(dir / "missing" / "f", pieces).error(), ENOENT);
}

// A file size limit inside the second piece makes the first gather write
// short and the next one fail: the file holds the bytes up to the limit.
bool short_write_then_error(const fs::path& path) {
  std::signal(SIGXFSZ, SIG_IGN);
  // 1500 bytes hold all of the first piece and 500 bytes of the second, which is what the
  // comparison at the end expects.
  const rlimit limit{1500, 1500};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  const std::string a(1000, 'a'), b(1000, 'b');
  const std::string_view pieces[] = {a, b};
  auto written = sl_store::files::write_pieces(path, pieces);
  // The bytes written before the error stay in the file: a direct write is not undone.
  return !written && written.error() == EFBIG &&
         sl_testing::slurp(path) == a + std::string(500, 'b');
}

TEST(WritePieces, StopsAtTheErrorAfterAShortWrite) {
  sl_testing::TempDir dir;
  // In a child process, which alone gets the limit.
  EXPECT_EXIT(std::_Exit(short_write_then_error(dir / "f") ? 0 : 1), testing::ExitedWithCode(0),
              "");
}

// Many mebibytes are forced to disk behind the writes: the file placed is
// every byte, and a file dropped while a sync may still run leaves nothing.
TEST(AtomicFile, ALargeStreamSyncedAsItGoesIsPlacedWhole) {
  sl_testing::TempDir dir;
  std::string expected;
  for (const bool placed : {true, false}) {
    // On the second pass the file goes out of scope without a commit, so its destructor has to
    // remove the temporary.
    auto file = AtomicFile::create(dir / (placed ? "placed.csv" : "dropped.csv"));
    ASSERT_TRUE(file);
    for (int i = 0; i < 40; ++i) {
      // One byte over a mebibyte keeps the pieces from lining up with power-of-two block sizes,
      // and the changing letter shows pieces that are swapped or lost.
      const std::string piece((std::size_t{1} << 20) + 1, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(file->write(piece));
      if (placed) expected += piece;
    }
    if (placed) {
      ASSERT_TRUE(file->commit());
    }
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print some 40 MiB of text.
  EXPECT_TRUE(sl_testing::slurp(dir / "placed.csv") == expected);
  EXPECT_EQ(sl_testing::names_in(dir.path()), std::set<std::string>{"placed.csv"});
}

TEST(AtomicFile, StreamsIntoATemporaryAndPlacesItOnCommit) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "out.csv", "old");
  std::string expected;
  {
    auto file = AtomicFile::create(dir / "out.csv");
    ASSERT_TRUE(file);
    // Small pieces are buffered, one larger than the buffer goes straight out.
    for (int i = 0; i < 50000; ++i) {
      const std::string row = "row " + std::to_string(i) + "\n";
      ASSERT_TRUE(file->write(row));
      expected += row;
    }
    const std::string big(3 << 20, 'b');
    ASSERT_TRUE(file->write(big));
    expected += big;
    // The size counts every byte accepted so far.
    EXPECT_EQ(file->size(), expected.size());
    EXPECT_EQ(sl_testing::slurp(dir / "out.csv"), "old");
    // The target and one temporary beside it.
    EXPECT_EQ(sl_testing::names_in(dir.path()).size(), 2u);
    ASSERT_TRUE(file->commit());
  }
  EXPECT_EQ(sl_testing::slurp(dir / "out.csv"), expected);
  EXPECT_EQ(sl_testing::names_in(dir.path()), std::set<std::string>{"out.csv"});
}

TEST(AtomicFile, WithoutACommitTheTargetStaysAndNoTemporaryRemains) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "out.csv", "old");
  {
    auto file = AtomicFile::create(dir / "out.csv");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new"));
  }
  {
    auto file = AtomicFile::create(dir / "out.csv");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("newer"));
    // The move hands over the temporary: the emptied `file` is still destroyed at the end of the
    // block and must not disturb anything.
    AtomicFile moved = std::move(*file);
    moved.discard();
    // A discarded file can no longer be placed, so the commit reports an error and the old target
    // stays.
    EXPECT_FALSE(moved.commit());
  }
  EXPECT_EQ(sl_testing::slurp(dir / "out.csv"), "old");
  EXPECT_EQ(sl_testing::names_in(dir.path()), std::set<std::string>{"out.csv"});
}

TEST(AtomicFile, ANamedTemporaryReplacesALeftoverWithoutFollowingIt) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "obj.partial");
  // Nothing made `sub` beforehand, so AtomicFile creates the target's parent directory, unlike
  // write_file.
  auto file = AtomicFile::create(dir / "sub" / "obj", dir / "obj.partial");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("payload"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(sl_testing::slurp(dir / "sub" / "obj"), "payload");
  EXPECT_EQ(sl_testing::slurp(dir / "victim"), "keep");
  // symlink_status looks at the name itself; a plain exists would follow a leftover link to the
  // victim.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "obj.partial")));
}

TEST(AtomicFile, AFailedWriteLeavesNeitherTargetNorTemporary) {
  sl_testing::TempDir dir;
  // The 25th write of 4096 bytes passes the limit (24 make 98304, 25 make 102400), though
  // buffering may delay the error. The file is destroyed when the body returns, before the child
  // calls _exit, so its cleanup still runs.
  const bool ok = in_child_with_file_limit(100000, [&] {
    auto file = AtomicFile::create(dir / "out.csv");
    if (!file) return false;
    bool failed = false;
    for (int i = 0; i < 1000 && !failed; ++i) failed = !file->write(std::string(4096, 'x'));
    // The commit must fail with the error of the write itself, even after that write already
    // reported it.
    auto committed = file->commit();
    return !committed && committed.error().message() == "i/o error: File too large (os error 27)";
  });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(sl_testing::names_in(dir.path()).empty());
}

TEST(AtomicFile, ASealedFileIsWholeOnDiskBesideTheTargetUntilTheCommit) {
  sl_testing::TempDir dir;
  sl_testing::spit(dir / "t.json", "old");
  auto file = AtomicFile::create(dir / "t.json");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new"));
  ASSERT_TRUE(file->seal());
  ASSERT_TRUE(file->seal());  // once is enough; a second seal changes nothing
  // Readable through its name before the commit, so sealing has written out what was buffered.
  EXPECT_EQ(sl_testing::slurp(file->temp_path()), "new");
  EXPECT_EQ(sl_testing::slurp(dir / "t.json"), "old");
  // A sealed file takes no more bytes, and the refused write does not spoil the commit that
  // follows.
  EXPECT_FALSE(file->write("more"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(sl_testing::slurp(dir / "t.json"), "new");
  EXPECT_EQ(sl_testing::names_in(dir.path()), std::set<std::string>{"t.json"});
}

TEST(AtomicFile, ItsTemporaryIsRegisteredForASignalUntilPlacedOrDropped) {
  sl_testing::TempDir dir;
  auto pending = AtomicFile::create(dir / "a");
  ASSERT_TRUE(pending);
  const fs::path pending_temp = pending->temp_path();
  auto placed = AtomicFile::create(dir / "b");
  ASSERT_TRUE(placed);
  const fs::path placed_temp = placed->temp_path();
  // The commit must also end the registration; otherwise the pass below would delete whatever then
  // lies at the old temporary name.
  ASSERT_TRUE(placed->commit());
  // A file that now lies at the placed one's old temporary name is not its.
  sl_testing::spit(placed_temp, "someone else's");

  sl_store::cleanup::remove_registered();  // what a terminating signal does
  EXPECT_FALSE(fs::exists(pending_temp));
  EXPECT_TRUE(fs::exists(placed_temp));
  EXPECT_TRUE(fs::exists(dir / "b"));
  // The temporary's name is gone, so there is nothing to move into place: the commit fails with
  // ENOENT and no target appears.
  auto late = pending->commit();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().os_errno, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "a"));
}
