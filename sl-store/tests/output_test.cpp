#include "sl_store/output.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sl_testing/child.hpp"
#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using sl_store::output::Lock;
using sl_store::output::MadeDirectories;
using sl_store::output::Wait;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(MadeDirectories, MadeOnesGoAgainUnlessKept) {
  sl_testing::TempDir tmp;
  fs::create_directory(tmp / "there");
  {
    auto made = MadeDirectories::create(tmp / "there" / "a" / "b");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->made(),
              (std::vector<fs::path>{tmp / "there" / "a", tmp / "there" / "a" / "b"}));
    EXPECT_TRUE(fs::is_directory(tmp / "there" / "a" / "b"));
  }
  EXPECT_EQ(names_in(tmp / "there"), std::set<std::string>{});  // the existing one stays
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
  auto none = MadeDirectories::create(tmp / "there");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->made().empty());
}

TEST(MadeDirectories, AFileInTheWayIsNotADirectory) {
  sl_testing::TempDir tmp;
  sl_testing::spit(tmp / "plain", "x");
  for (const fs::path& dir : {tmp / "plain", tmp / "plain" / "sub"}) {
    auto made = MadeDirectories::create(dir);
    ASSERT_FALSE(made.has_value()) << dir;
    EXPECT_EQ(made.error(), ENOTDIR) << dir;
  }
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"plain"});
}

TEST(OutputLock, OneHolderAtATimeAndTheFileGoesWithTheLock) {
  sl_testing::TempDir tmp;
  const fs::path path = sl_store::output::lock_path_for(tmp / "t.csv");
  EXPECT_EQ(path, tmp / ".t.csv.lock");
  {
    auto first = Lock::take(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(fs::is_regular_file(path));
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
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = Lock::take(path);
    if (!lock || ::write(ready[1], "l", 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  auto busy = Lock::take(path);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), EWOULDBLOCK);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(fs::exists(path));  // killed: its file stays, its lock does not
  EXPECT_TRUE(Lock::take(path).has_value());
}

TEST(OutputLock, NeverThroughALinkNorOnAnythingButAFile) {
  sl_testing::TempDir tmp;
  const fs::path link = tmp / ".l.lock";
  fs::create_symlink(tmp / "victim", link);
  auto through = Lock::take(link);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error(), ELOOP);
  EXPECT_FALSE(fs::exists(tmp / "victim"));
  const fs::path fifo = tmp / ".f.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto on_fifo = Lock::take(fifo);
  ASSERT_FALSE(on_fifo.has_value());
  EXPECT_EQ(on_fifo.error(), EINVAL);
}

TEST(OutputLock, AWaitingTakeGetsTheLockOnceItsHolderGivesItUp) {
  sl_testing::TempDir tmp;
  const fs::path path = tmp / ".t.tar.gz.lock";
  std::optional<Lock> holder;
  holder.emplace(*Lock::take(path));
  auto waiter = std::async(std::launch::async, [&] { return Lock::take(path, Wait::yes); });
  // The waiter is seen blocked on the lock before the holder lets go.
  ASSERT_TRUE(sl_testing::eventually([] { return sl_testing::waits_for_a_lock(::getpid()); }));
  holder.reset();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_TRUE(got.has_value()) << got.error();
  // It holds the file its name names now, not the one removed under it.
  EXPECT_TRUE(fs::exists(path));
  auto busy = Lock::take(path);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), EWOULDBLOCK);
}

TEST(Deliver, TheTextCountsOnlyOnceFlushedAndClosed) {
  struct Case {
    const char* name;
    const char* file;
    const char* mode;
    std::string text;
    bool close;
    bool write_before;  ///< a write fails on the stream first
    int err;            ///< 0: delivered
  };
  sl_testing::TempDir tmp;
  const std::string plain = (tmp / "plain").string();
  const std::string big(100000, 'x');  // past the stream's buffer: the write itself fails
  const std::vector<Case> cases = {
      {"to a file", plain.c_str(), "w", "{}\n", false, false, 0},
      {"to a file, closed", plain.c_str(), "w", "{}\n", true, false, 0},
      {"full at the flush", "/dev/full", "w", "{}\n", false, false, ENOSPC},
      {"full at the write", "/dev/full", "w", big, false, false, ENOSPC},
      {"full, closed", "/dev/full", "w", "{}\n", true, false, ENOSPC},
      {"an earlier write failed", plain.c_str(), "r", "", false, true, EIO},
  };
  for (const Case& c : cases) {
    if (std::string_view(c.mode) == "r") sl_testing::spit(plain, "");
    std::FILE* stream = std::fopen(c.file, c.mode);
    ASSERT_NE(stream, nullptr) << c.name;
    if (c.write_before) std::fwrite("lost", 1, 4, stream);
    auto delivered = sl_store::output::deliver(stream, c.text, c.close);
    EXPECT_EQ(delivered ? 0 : delivered.error(), c.err) << c.name;
    if (!c.close) std::fclose(stream);
    if (c.err == 0) {
      EXPECT_EQ(sl_testing::slurp(plain), c.text) << c.name;
    }
  }
}

TEST(StaleTemporaries, OnlyTheTargetsOwnTemporaryNamesGo) {
  sl_testing::TempDir tmp;
  const std::set<std::string> stale = {".t.csv.tmp-4242-0", ".t.csv.tmp-1-17"};
  const std::set<std::string> others = {
      "t.csv",          ".t.csv.tmp-",     ".t.csv.tmp-12", ".t.csv.tmp-12-", ".t.csv.tmp-a-1",
      ".u.csv.tmp-1-0", ".t.json.tmp-1-0", "t.csv.tmp-1-0", ".t.csv.lock",    ".t.csv.tmp-1-0x"};
  for (const std::string& name : stale) sl_testing::spit(tmp / name, "x");
  for (const std::string& name : others) sl_testing::spit(tmp / name, "x");
  fs::create_directory(tmp / ".t.csv.tmp-9-9");  // never a directory
  EXPECT_EQ(sl_store::output::remove_stale_temporaries(tmp / "t.csv"), stale.size());
  std::set<std::string> left = others;
  left.insert(".t.csv.tmp-9-9");
  EXPECT_EQ(names_in(tmp.path()), left);
}

}  // namespace
