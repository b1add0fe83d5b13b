#include "sl_store/cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sl_testing/support.hpp"

namespace fs = std::filesystem;
using sl_store::cleanup::Entry;

namespace {

TEST(Cleanup, RemovesRegisteredFilesThenEmptyDirectoriesLatestFirst) {
  sl_testing::TempDir tmp;
  const fs::path top = tmp / "a";
  const fs::path inner = top / "b";
  fs::create_directories(inner);
  sl_testing::spit(inner / "f", "temporary");
  sl_testing::spit(top / "kept", "released");
  sl_testing::spit(tmp / "victim", "victim");
  fs::create_symlink(tmp / "victim", inner / "link");

  // Registered in the order a run makes them: the directories first.
  Entry top_dir = Entry::directory(top);
  Entry inner_dir = Entry::directory(inner);
  Entry file = Entry::file(inner / "f");
  Entry link = Entry::file(inner / "link");
  Entry kept = Entry::file(top / "kept");
  ASSERT_TRUE(top_dir && inner_dir && file && link && kept);
  kept.release();
  EXPECT_FALSE(kept);

  sl_store::cleanup::remove_registered();
  EXPECT_FALSE(fs::exists(inner));  // emptied, then removed before its parent
  EXPECT_TRUE(fs::exists(top / "kept"));
  EXPECT_TRUE(fs::is_directory(top));  // not empty: left
  EXPECT_EQ(sl_testing::slurp(tmp / "victim"), "victim");

  // Each path goes once: a second pass finds nothing registered.
  sl_testing::spit(inner / "f", "new");
  sl_store::cleanup::remove_registered();
  EXPECT_TRUE(fs::exists(inner / "f"));
}

TEST(Cleanup, PathsThatFitNoSlotAreNotRegistered) {
  EXPECT_FALSE(Entry::file(""));
  EXPECT_FALSE(Entry::file(std::string(5000, 'x')));
  Entry moved = Entry::file("some/where");
  ASSERT_TRUE(moved);
  Entry taker = std::move(moved);
  EXPECT_TRUE(taker);
  EXPECT_FALSE(moved);  // a moved entry is empty: the path is registered once
}

// Runs `body` in a child that installed the dispositions; its wait status.
template <class Body>
int status_of_child(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

struct SignalCase {
  int sig;
  int shell_status;  ///< what a shell reports for a process the signal ended
};

class CleanupSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(CleanupSignal, RemovesWhatIsRegisteredAndEndsTheProcessByTheSignal) {
  sl_testing::TempDir tmp;
  const fs::path dir = tmp / "made";
  const fs::path file = dir / ".t.csv.tmp-1-0";
  const int sig = GetParam().sig;
  const int status = status_of_child([&] {
    ::signal(sig, SIG_DFL);  // as a program starts, whatever the test binary inherited
    sl_store::cleanup::install_signal_handlers();
    fs::create_directory(dir);
    Entry d = Entry::directory(dir);
    sl_testing::spit(file, "partial");
    Entry f = Entry::file(file);
    ::raise(sig);
    ::_exit(3);  // not reached: the signal ends the process
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), sig);
  EXPECT_EQ(128 + WTERMSIG(status), GetParam().shell_status);
  EXPECT_FALSE(fs::exists(dir));
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanupSignal,
                         testing::Values(SignalCase{SIGINT, 130}, SignalCase{SIGTERM, 143},
                                         SignalCase{SIGHUP, 129}));

TEST(Cleanup, ASignalIgnoredAtTheStartStaysIgnored) {
  // As `nohup` starts a program: a hangup must not end it.
  sl_testing::TempDir tmp;
  const fs::path file = tmp / "kept";
  const int status = status_of_child([&] {
    ::signal(SIGHUP, SIG_IGN);
    sl_store::cleanup::install_signal_handlers();
    sl_testing::spit(file, "x");
    Entry f = Entry::file(file);
    ::raise(SIGHUP);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(file));
}

TEST(Cleanup, AFileSizeLimitIsAWriteErrorNotTheEnd) {
  sl_testing::TempDir tmp;
  const fs::path file = tmp / "big";
  const int status = status_of_child([&] {
    sl_store::cleanup::install_signal_handlers();
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string bytes(64, 'x');
    const ssize_t first = ::write(fd, bytes.data(), bytes.size());  // up to the limit
    const ssize_t second = ::write(fd, bytes.data(), bytes.size());
    ::_exit(first == 16 && second < 0 && errno == EFBIG ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
