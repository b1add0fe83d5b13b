/*
 * Checks how output files are guarded and delivered: directories made on demand, lock files, the
 * hold that joins both, text written to a stream, and leftover temporaries swept by name. The
 * guards release what they own when destroyed, so the inner blocks matter: checks after a closing
 * brace see the state a finished run leaves. Tests work in a temporary directory of their own and
 * judge by error values and by the names left on disk. Where a process must die while holding or
 * releasing a lock, a forked child does so, with pipes fixing the order of events.
 */
#include "sl_store/output.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sl_store/cleanup.hpp"
#include "sl_testing/child.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using sl_store::output::Hold;
using sl_store::output::HoldSpec;
using sl_store::output::Lock;
using sl_store::output::MadeDirectories;
using sl_store::output::Patience;
using sl_store::output::Share;

namespace {

TEST(MadeDirectories, MadeOnesGoAgainUnlessKept) {
  sl_testing::TempDir tmp;
  fs::create_directory(tmp / "there");
  {
    // Only the missing levels are made and listed, outermost first: "there" exists already, so the
    // list is a, then a/b.
    auto made = MadeDirectories::create(tmp / "there" / "a" / "b");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->made(),
              (std::vector<fs::path>{tmp / "there" / "a", tmp / "there" / "a" / "b"}));
    EXPECT_TRUE(fs::is_directory(tmp / "there" / "a" / "b"));
  }
  // Leaving the block without keep() removed b and then a; a directory must be empty before it can
  // go.
  EXPECT_EQ(sl_testing::names_in(tmp / "there"),
            std::set<std::string>{});  // the existing one stays
  {
    auto made = MadeDirectories::create(tmp / "kept" / "b");
    ASSERT_TRUE(made.has_value());
    made->keep();
  }
  EXPECT_TRUE(fs::is_directory(tmp / "kept" / "b"));
  {
    // A directory that holds something by then stays, and so its parents.
    auto made = MadeDirectories::create(tmp / "full" / "b");
    ASSERT_TRUE(made.has_value());
    sl_testing::spit(tmp / "full" / "b" / "someone's", "x");
  }
  EXPECT_TRUE(fs::exists(tmp / "full" / "b" / "someone's"));
  // With nothing missing the call still succeeds, and its empty list leaves nothing to remove
  // later.
  auto none = MadeDirectories::create(tmp / "there");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->made().empty());
}

TEST(MadeDirectories, AFileInTheWayIsNotADirectory) {
  sl_testing::TempDir tmp;
  sl_testing::spit(tmp / "plain", "x");
  // One path is the file itself, the other runs through it. A bare mkdir would report EEXIST for
  // the first, yet both must give ENOTDIR.
  for (const fs::path& dir : {tmp / "plain", tmp / "plain" / "sub"}) {
    auto made = MadeDirectories::create(dir);
    ASSERT_FALSE(made.has_value()) << dir;
    EXPECT_EQ(made.error(), ENOTDIR) << dir;
  }
  EXPECT_EQ(sl_testing::names_in(tmp.path()), std::set<std::string>{"plain"});
}

TEST(OutputLock, OneHolderAtATimeAndTheFileGoesWithTheLock) {
  sl_testing::TempDir tmp;
  const fs::path path = sl_store::output::lock_path_for(tmp / "t.csv");
  EXPECT_EQ(path, tmp / ".t.csv.lock");
  {
    auto first = Lock::take(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(fs::is_regular_file(path));
    // The refusal holds even within one process. Locks owned per process, as POSIX record locks
    // are, would let this second take through. Without a Patience the take does not wait.
    auto second = Lock::take(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), EWOULDBLOCK);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(Lock::take(path).has_value());
}

TEST(OutputLock, ADeadHoldersLockFileIsNoLock) {
  sl_testing::TempDir tmp;
  const fs::path path = tmp / ".t.csv.lock";
  // The child writes a byte once it holds the lock, so the parent cannot try the lock too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = Lock::take(path);
    // _exit skips destructors and the test framework's teardown, which belong to the parent and
    // not to the forked copy.
    if (!lock || ::write(ready[1], "l", 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent's own write end is closed by now, so a child that fails early gives end of file
  // here and a failed assertion, not a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  auto busy = Lock::take(path);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), EWOULDBLOCK);
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaping the child first makes sure its descriptors are closed, and its lock dropped, before
  // the next take.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(fs::exists(path));  // killed: its file stays, its lock does not
  EXPECT_TRUE(Lock::take(path).has_value());
}

TEST(OutputLock, NeverThroughALinkNorOnAnythingButAFile) {
  sl_testing::TempDir tmp;
  const fs::path link = tmp / ".l.lock";
  fs::create_symlink(tmp / "victim", link);
  // The link dangles, so an open that followed it and created the file would make "victim".
  auto through = Lock::take(link);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error(), ELOOP);
  EXPECT_FALSE(fs::exists(tmp / "victim"));
  const fs::path fifo = tmp / ".f.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening one end of a FIFO can block until the other is opened; here the take has to return,
  // and with an error.
  auto on_fifo = Lock::take(fifo);
  ASSERT_FALSE(on_fifo.has_value());
  EXPECT_EQ(on_fifo.error(), EINVAL);
}

TEST(OutputLock, AWaitingTakeSaysSoAndGetsTheLockOnceItsHolderGivesItUp) {
  sl_testing::TempDir tmp;
  const fs::path path = tmp / ".t.tar.gz.lock";
  std::optional<Lock> holder;
  holder.emplace(*Lock::take(path));
  std::promise<pid_t> told;
  Patience patience;
  // Far longer than the 60-second waits below, so the bound cannot be what ends the wait in a
  // passing run.
  patience.bound = std::chrono::minutes(5);
  // A promise takes one value only: a second call of on_wait would throw in the waiting thread.
  patience.on_wait = [&](pid_t pid) { told.set_value(pid); };
  // The future's destructor joins the thread, and what the thread refers to is declared above it,
  // so those objects outlive the thread even when an assertion returns early.
  auto waiter =
      std::async(std::launch::async, [&] { return Lock::take(path, Share::exclusive, patience); });
  // The waiter says that it waits, naming the holder, before it gets the lock.
  auto said = told.get_future();
  ASSERT_EQ(said.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(said.get(), ::getpid());
  // Giving up the lock also removes its file, perhaps one the waiter has already opened.
  holder.reset();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_TRUE(got.has_value()) << got.error();
  // It holds the file its name names now, not the one removed under it.
  EXPECT_TRUE(fs::exists(path));
  // This take opens the file by name. Had the waiter locked the removed file, a fresh one would be
  // locked here without conflict.
  auto busy = Lock::take(path);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), EWOULDBLOCK);
}

TEST(OutputLock, AWaitEndsAtItsBound) {
  sl_testing::TempDir tmp;
  const fs::path path = tmp / ".t.tar.gz.lock";
  auto holder = Lock::take(path);
  ASSERT_TRUE(holder.has_value());
  int told = 0;
  Patience patience;
  // The holder lives to the end of the test, so only this bound can end the wait, with the same
  // error as a take that never waits.
  patience.bound = std::chrono::milliseconds(200);
  patience.on_wait = [&](pid_t) { ++told; };
  auto waited = Lock::take(path, Share::exclusive, patience);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), EWOULDBLOCK);
  EXPECT_EQ(told, 1);
}

// Readers share a hold that a writer's excludes, on a lock file and on a
// directory alike; the last reader out removes the lock file.
TEST(OutputLock, ReadersShareWhatAWriterHoldsAlone) {
  sl_testing::TempDir tmp;
  const fs::path file = tmp / ".t.lock";
  const fs::path dir = tmp / "decoded";
  fs::create_directory(dir);
  using Take = std::function<std::expected<Lock, int>(Share)>;
  // Both kinds go through one signature, so the same checks run on each. The lock file is made on
  // demand; the directory must exist beforehand.
  const std::vector<std::pair<std::string, Take>> kinds = {
      {"lock file", [&](Share share) { return Lock::take(file, share); }},
      {"directory", [&](Share share) { return Lock::take_directory(dir, share); }}};
  for (const auto& [name, take] : kinds) {
    {
      auto reader = take(Share::shared);
      auto other_reader = take(Share::shared);
      ASSERT_TRUE(reader.has_value() && other_reader.has_value()) << name;
      auto writer = take(Share::exclusive);
      ASSERT_FALSE(writer.has_value()) << name;
      EXPECT_EQ(writer.error(), EWOULDBLOCK) << name;
    }
    {
      // Both readers went with the block above; one still alive would refuse this writer.
      auto writer = take(Share::exclusive);
      ASSERT_TRUE(writer.has_value()) << name;
      auto reader = take(Share::shared);
      ASSERT_FALSE(reader.has_value()) << name;
      EXPECT_EQ(reader.error(), EWOULDBLOCK) << name;
    }
  }
  EXPECT_EQ(sl_testing::names_in(tmp.path()), std::set<std::string>{"decoded"});
  EXPECT_TRUE(fs::is_empty(dir));
}

// A terminating signal that comes as a run gives its lock up, once the file
// is gone and the next run has made and locked its own under the name,
// leaves that file alone: a third run is refused while the second holds it.
TEST(OutputLock, ASignalAsTheLockIsGivenUpNeverRemovesTheNextRunsFile) {
  sl_testing::TempDir tmp;
  const fs::path path = tmp / ".t.json.lock";
  // "up" tells the parent that the child is in the middle of giving up; "down" lets the child go
  // on to its signal.
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sl_store::cleanup::install_signal_handlers();
    auto taken = Lock::take(path);
    if (!taken) ::_exit(1);
    std::optional<Lock> held(std::move(*taken));
    // The callback runs while the lock is being released and holds the child there until the
    // parent has taken the lock.
    held->on_give_up([&] {
      char byte = 'g';
      if (::write(up[1], &byte, 1) != 1 || ::read(down[0], &byte, 1) != 1) ::_exit(1);
      ::raise(SIGTERM);
    });
    // Destroying the lock runs the callback, whose SIGTERM should end the child here; exit status
    // 0 would mean it survived.
    held.reset();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(up[0], &byte, 1), 1);
  // Succeeds while the child is still alive in its callback, so by then the old lock no longer
  // stands in the way.
  auto second = Lock::take(path);
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_EQ(::write(down[1], "go", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
  // The child's signal cleanup must have forgotten this path by now, since the file there belongs
  // to "second". If it were removed, the third take would make a new file and wrongly succeed.
  EXPECT_TRUE(fs::exists(path));
  auto third = Lock::take(path);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), EWOULDBLOCK);
}

// The hold's lines, one per way it is refused, and what a refused hold
// leaves: nothing it made.
TEST(Hold, EachRefusalIsOneLineThatSaysWhatToFix) {
  sl_testing::TempDir tmp;
  std::optional<Lock> other;  ///< another run's
  struct Case {
    std::string name;
    std::function<void(const fs::path& lock)> plant;
    std::string line;  ///< after "{output}: "
  };
  const fs::path lock = tmp / "there" / ".t.json.lock";
  const std::vector<Case> cases = {
      {"link", [](const fs::path& l) { fs::create_symlink("elsewhere", l); },
       lock.string() + " is a symbolic link, not a lock file; remove it"},
      {"FIFO", [](const fs::path& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); },
       lock.string() + " is a FIFO, not a lock file; remove it"},
      {"directory", [](const fs::path& l) { fs::create_directory(l); },
       lock.string() + " is a directory, not a lock file; remove it"},
      {"held", [&](const fs::path& l) { other.emplace(*Lock::take(l)); },
       "another run is writing this output"},
  };
  for (const Case& c : cases) {
    // Starts each case afresh, since a planted link, FIFO or directory would get in the way of the
    // next.
    fs::remove_all(tmp / "there");
    fs::create_directory(tmp / "there");
    c.plant(lock);
    HoldSpec spec;
    spec.output = tmp / "there" / "t.csv";
    // Not there before the take, so finding it absent afterwards shows that a refusal leaves no
    // made directory behind.
    spec.make = tmp / "there" / "deep";
    spec.lock = lock;
    auto hold = Hold::take(spec);
    ASSERT_FALSE(hold.has_value()) << c.name;
    EXPECT_EQ(hold.error(), spec.output.string() + ": " + c.line) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "there" / "deep")) << c.name;
    // Only the "held" case fills this.
    other.reset();
  }
  // Root passes over permission bits, so the refusal could not be provoked.
  if (::geteuid() != 0) {
    // A directory the run cannot write is named, not a lock file in it.
    fs::create_directory(tmp / "shut");
    // Read and search without write: the directory can be entered, but creating a lock file in it
    // fails with EACCES, 13 on Linux.
    fs::permissions(tmp / "shut", fs::perms::owner_read | fs::perms::owner_exec);
    HoldSpec spec;
    spec.output = tmp / "shut" / "t.csv";
    spec.lock = sl_store::output::lock_path_for(spec.output);
    auto hold = Hold::take(spec);
    // Restored before the assertions, which may return early and would leave the directory shut.
    fs::permissions(tmp / "shut", fs::perms::owner_all);
    ASSERT_FALSE(hold.has_value());
    EXPECT_EQ(hold.error(), spec.output.string() + ": cannot write in " + (tmp / "shut").string() +
                                ": Permission denied (os error 13)");
  }
}

// A hold sweeps what dead runs left, removes its own temporaries and the
// directories it made unless kept, and leaves no lock file either way.
TEST(Hold, SweepsAndKeepsOrLeavesThePrevious) {
  sl_testing::TempDir tmp;
  for (bool keep : {false, true}) {
    const fs::path dir = tmp / (keep ? "kept" : "gone") / "sub";
    HoldSpec spec;
    spec.output = dir / "t.csv";
    // Two levels are missing, the outer one and "sub"; unless kept, both must go again.
    spec.make = dir;
    spec.lock = sl_store::output::lock_path_for(dir / "t.json");
    spec.targets = {dir / "t.csv", dir / "t.json"};
    {
      auto hold = Hold::take(spec);
      ASSERT_TRUE(hold.has_value()) << hold.error();
      EXPECT_TRUE(fs::is_regular_file(dir / ".t.json.lock"));
      if (keep) {
        sl_testing::spit(dir / "t.csv", "placed");
        hold->keep();
      } else {
        // The hold must remove this file before the directories, as "sub" could not be removed
        // while it held anything.
        sl_testing::spit(dir / ".t.json.tmp-1-0", "this run's, not placed");
      }
    }
    if (keep) {
      EXPECT_EQ(sl_testing::names_in(dir), std::set<std::string>{"t.csv"});
    } else {
      EXPECT_FALSE(fs::exists(tmp / "gone"));
    }
  }
  {
    // Temporaries of dead runs go once the lock is held.
    const fs::path dir = tmp / "swept";
    fs::create_directory(dir);
    sl_testing::spit(dir / ".t.csv.tmp-999999-0", "dead run's");
    sl_testing::spit(dir / ".t.json.tmp-999999-1", "dead run's");
    HoldSpec spec;
    spec.output = dir / "t.csv";
    spec.lock = dir / ".t.json.lock";
    spec.targets = {dir / "t.csv", dir / "t.json"};
    auto hold = Hold::take(spec);
    ASSERT_TRUE(hold.has_value()) << hold.error();
    // The hold is still alive, so its lock file is the one name left; the temporaries of both
    // targets are gone.
    EXPECT_EQ(sl_testing::names_in(dir), std::set<std::string>{".t.json.lock"});
  }
}

TEST(Deliver, TheTextCountsOnlyOnceFlushedAndClosed) {
  struct Case {
    const char* name;
    const char* file;
    const char* mode;
    std::string text;
    // Whether deliver closes the stream itself.
    bool close;
    bool write_before;  ///< a write fails on the stream first
    int err;            ///< 0: delivered
  };
  sl_testing::TempDir tmp;
  const std::string plain = (tmp / "plain").string();
  const std::string big(100000, 'x');  // past the stream's buffer: the write itself fails
  // Writes to /dev/full fail with ENOSPC. The short text fits the stream's buffer, so its failure
  // shows only at the flush or close.
  const std::vector<Case> cases = {
      {"to a file", plain.c_str(), "w", "{}\n", false, false, 0},
      {"to a file, closed", plain.c_str(), "w", "{}\n", true, false, 0},
      {"full at the flush", "/dev/full", "w", "{}\n", false, false, ENOSPC},
      {"full at the write", "/dev/full", "w", big, false, false, ENOSPC},
      {"full, closed", "/dev/full", "w", "{}\n", true, false, ENOSPC},
      {"an earlier write failed", plain.c_str(), "r", "", false, true, EIO},
  };
  for (const Case& c : cases) {
    // Mode "r" needs an existing file.
    if (std::string_view(c.mode) == "r") sl_testing::spit(plain, "");
    std::FILE* stream = std::fopen(c.file, c.mode);
    ASSERT_NE(stream, nullptr) << c.name;
    // Writing to a read-only stream fails and sets its error indicator. The text delivered next is
    // empty, so that indicator is the only sign of the loss.
    if (c.write_before) std::fwrite("lost", 1, 4, stream);
    auto delivered = sl_store::output::deliver(stream, c.text, c.close);
    EXPECT_EQ(delivered ? 0 : delivered.error(), c.err) << c.name;
    // Closing again what deliver has closed would be undefined behaviour.
    if (!c.close) std::fclose(stream);
    if (c.err == 0) {
      EXPECT_EQ(sl_testing::slurp(plain), c.text) << c.name;
    }
  }
}

TEST(StaleTemporaries, OnlyTheTargetsOwnTemporaryNamesGo) {
  sl_testing::TempDir tmp;
  const std::set<std::string> stale = {".t.csv.tmp-4242-0", ".t.csv.tmp-1-17"};
  // Near misses: a number missing or not numeric, another target's name, no leading dot, the lock
  // file, a trailing letter. A stale name needs the dot, the target's name, ".tmp-" and two
  // numbers joined by a dash.
  const std::set<std::string> others = {
      "t.csv",          ".t.csv.tmp-",     ".t.csv.tmp-12", ".t.csv.tmp-12-", ".t.csv.tmp-a-1",
      ".u.csv.tmp-1-0", ".t.json.tmp-1-0", "t.csv.tmp-1-0", ".t.csv.lock",    ".t.csv.tmp-1-0x"};
  for (const std::string& name : stale) sl_testing::spit(tmp / name, "x");
  for (const std::string& name : others) sl_testing::spit(tmp / name, "x");
  fs::create_directory(tmp / ".t.csv.tmp-9-9");  // never a directory
  // The count covers removed files only: 2 here, although the directory's name fits the pattern
  // too.
  EXPECT_EQ(sl_store::output::remove_stale_temporaries(tmp / "t.csv"), stale.size());
  std::set<std::string> left = others;
  left.insert(".t.csv.tmp-9-9");
  EXPECT_EQ(sl_testing::names_in(tmp.path()), left);
}

}  // namespace
