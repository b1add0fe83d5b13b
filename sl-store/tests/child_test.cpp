#include "sl_store/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "sl_store/cleanup.hpp"
#include "sl_testing/child.hpp"
#include "sl_testing/sanitizer.hpp"
#include "sl_testing/support.hpp"

extern char** environ;

namespace child = sl_store::child;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr bool kSanitized = sl_testing::kAddressSanitizer;

child::Settings settings(std::chrono::milliseconds limit = 20s) {
  child::Settings s;
  s.program = SL_STAND_IN_CHILD;
  s.address_space = std::uint64_t{512} << 20;
  s.time_limit = limit;
  return s;
}

child::Child started(const child::Settings& s, const std::string& how) {
  auto c = child::Child::start(s, {how}, "input.h5");
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Reads an echo answer: the 'T' frame, then the memory file with the
// payload twice, then 'Z'.
std::string echo(child::Child& c, const std::string& payload) {
  c.begin("job-" + payload, payload.size());
  if (!c.request('Q', payload)) return "unsent";
  auto head = c.head();
  if (!head || head->kind != 'T') return "no T";
  std::string text;
  if (!c.text(head->length, text)) return "short T";
  head = c.head();
  if (!head || head->kind != 'M' || head->length != 0) return "no M";
  auto mapping = c.memory(2 * payload.size());
  if (!mapping) return "no memory";
  const std::string twice(static_cast<const char*>(mapping->data), mapping->size);
  if (twice != payload + payload) return "memory differs";
  if (!c.closing()) return "no Z";
  return text;
}

// The soft CPU limit of a process, in seconds, once it set one.
std::optional<std::uint64_t> cpu_limit_of(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max cpu time")) continue;
    std::istringstream words(line.substr(12));
    std::string soft;
    words >> soft;
    if (soft == "unlimited") return std::nullopt;
    return std::stoull(soft);
  }
  return std::nullopt;
}

}  // namespace

TEST(Child, ServesJobAfterJobAndEndsCleanly) {
  const child::Settings s = settings();
  child::Child c = started(s, "echo");
  EXPECT_EQ(echo(c, "first"), "first");
  EXPECT_EQ(echo(c, std::string(300000, 'x')), std::string(300000, 'x'));
  EXPECT_EQ(echo(c, "third"), "third");
  EXPECT_EQ(c.finish(), std::nullopt);
  EXPECT_FALSE(c.running());
}

TEST(Child, EveryWayOfFailingIsOneLineNamingTheFile) {
  struct Case {
    const char* how;
    std::string line;
  };
  const std::string lib = "input.h5: the HDF5 library ";
  std::vector<Case> cases = {
      {"crash", lib + "failed on this file (signal 11)"},
      {"exit7", lib + "failed on this file (exit status 7)"},
      {"garbage", lib + "failed on this file (malformed answer)"},
      {"unsealed", lib + "failed on this file (malformed answer)"},
      {"no-such-job", lib + "failed on this file (exit status 4)"},
  };
  if (!kSanitized) cases.push_back({"hog", lib + "failed on this file (out of memory)"});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.how);
    const child::Settings s = settings();
    child::Child c = started(s, k.how);
    c.begin("input.h5", 0);
    bool answered = false;
    if (auto head = c.head()) {
      // The one sound-looking frame the stand-ins send is 'M'.
      answered = head->kind == 'M' && c.memory(4).has_value() && c.closing();
    }
    EXPECT_FALSE(answered);
    EXPECT_EQ(c.fail(), k.line);
    EXPECT_FALSE(c.running());
  }
}

TEST(Child, MoreThanItsAnswerIsMalformed) {
  const child::Settings s = settings();
  child::Child c = started(s, "chatty");
  c.begin("input.h5", 0);
  EXPECT_TRUE(c.closing());
  EXPECT_EQ(c.finish(), "input.h5: the HDF5 library failed on this file (malformed answer)");
}

TEST(Child, StoppedSleepingOrLoopingChildrenPassTheTimeLimit) {
  for (const char* how : {"stop", "sleep", "loop"}) {
    SCOPED_TRACE(how);
    const child::Settings s = settings(300ms);
    pid_t pid = -1;
    child::Settings hooked = s;
    hooked.on_child = [&](pid_t p) { pid = p; };
    child::Child c = started(hooked, how);
    c.begin("slow.nc", 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.head(), std::nullopt);
    EXPECT_EQ(c.fail(), "slow.nc: the HDF5 library did not finish within 0.3 s");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    // The child is gone: reaped, not left stopped.
    EXPECT_EQ(::kill(pid, 0), -1);
  }
}

TEST(Child, LimitInWholeSecondsReadsAsAWholeNumber) {
  child::Settings s = settings(1s);
  s.library = "netCDF";
  child::Child c = started(s, "sleep");
  c.begin("a.nc", 0);
  EXPECT_EQ(c.head(), std::nullopt);
  EXPECT_EQ(c.fail(), "a.nc: the netCDF library did not finish within 1 s");
}

TEST(Child, AProgramThatCannotStartIsOneLine) {
  child::Settings s = settings();
  s.program = "/nonexistent/worker";
  auto c = child::Child::start(s, {"echo"}, "x.h5");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "x.h5: cannot start the HDF5 worker /nonexistent/worker: " +
                           std::string(std::strerror(ENOENT)) + " (os error 2)");
}

TEST(Child, TheChildSetsTheAddressLimitItWasGiven) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer build sets no address-space limit";
  pid_t pid = -1;
  child::Settings s = settings();
  s.on_child = [&](pid_t p) { pid = p; };
  child::Child c = started(s, "sleep");
  // The child sets the limit itself once it runs: look for it a bounded time.
  const std::string wanted = std::to_string(std::uint64_t{512} << 20);
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
      if (line.starts_with("Max address space") && line.find(wanted) != std::string::npos) {
        seen = true;
      }
    }
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
}

// A child keeps out of the terminal's signals: it leads a process group of
// its own, so a signal to the run's group never reaches it, and it ignores
// SIGINT, SIGHUP, SIGTERM and SIGQUIT even when they are sent to it alone.
TEST(Child, TheTerminalsSignalsLeaveAChildWorking) {
  pid_t pid = -1;
  child::Settings s = settings();
  s.on_child = [&](pid_t p) { pid = p; };
  child::Child c = started(s, "echo");
  EXPECT_EQ(echo(c, "before"), "before");  // the child runs its job by now
  EXPECT_EQ(::getpgid(pid), pid);
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) {
    EXPECT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(::kill(-pid, sig), 0);
  }
  EXPECT_EQ(echo(c, "after"), "after");
  EXPECT_EQ(c.finish(), std::nullopt);
}

// What is no doing of the file is never "failed on this file": a child
// killed from outside, a child whose own write meets a file-size limit, a
// program that could not be loaded. A fault of the child's own is.
TEST(Child, AVerdictBlamesTheFileOnlyForWhatTheFileDid) {
  struct Case {
    std::string how;
    std::function<void(pid_t)> outside;
    std::string line;
    bool file_at_fault;
  };
  const std::string start = "input.h5: the HDF5 ";
  const std::vector<Case> cases = {
      {"sleep", [](pid_t p) { ::kill(p, SIGKILL); },
       start + "worker was ended from outside (signal 9)", false},
      {"sleep", [](pid_t p) { ::kill(p, SIGUSR1); },
       start + "worker was ended from outside (signal 10)", false},
      {"fsize", nullptr,
       start + "worker cannot write its answer: " + std::strerror(EFBIG) + " (os error 27)", false},
      {"crash", nullptr, start + "library failed on this file (signal 11)", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    pid_t pid = -1;
    child::Settings s = settings();
    s.on_child = [&](pid_t p) { pid = p; };
    child::Child c = started(s, k.how);
    c.begin("input.h5", 0);
    if (k.outside) {
      // Once the child serves (its limits are set), the signal comes.
      ASSERT_TRUE(sl_testing::eventually([&] { return cpu_limit_of(pid).has_value(); }));
      k.outside(pid);
    }
    EXPECT_EQ(c.head(), std::nullopt);
    EXPECT_EQ(c.fail(), k.line);
    EXPECT_EQ(c.file_at_fault(), k.file_at_fault);
  }
}

TEST(Child, AProgramThatCannotBeLoadedCannotStart) {
  sl_testing::TempDir dir;
  const fs::path script = dir / "unloadable";
  sl_testing::spit(script, "#!/bin/sh\nexit 127\n");
  fs::permissions(script, fs::perms::owner_all);
  child::Settings s = settings();
  s.program = script;
  child::Child c = started(s, "echo");
  c.begin("input.h5", 0);
  EXPECT_EQ(c.head(), std::nullopt);
  EXPECT_EQ(c.fail(),
            "input.h5: cannot start the HDF5 worker " + script.string() + ": exit status 127");
  EXPECT_FALSE(c.file_at_fault());
}

// A child that stops before it reads a request larger than the socket
// holds: the send gives up at the job's time limit, and the line says so.
TEST(Child, ASendToAStoppedChildEndsAtTheTimeLimit) {
  const child::Settings s = settings(300ms);
  child::Child c = started(s, "stop");
  c.begin("big.nc", 0);
  EXPECT_FALSE(c.request('Q', std::string(std::size_t{64} << 20, 'x')));
  EXPECT_EQ(c.fail(), "big.nc: the HDF5 library did not finish within 0.3 s");
}

// A child carries its own backstop: a CPU limit just above the job's time
// cap, moved on with each answer, so a long-lived child is held to it per
// job and still ends should it loop while its parent cannot end it.
TEST(Child, TheChildCarriesACpuLimitAboveTheTimeCap) {
  pid_t pid = -1;
  child::Settings s = settings(2500ms);
  s.on_child = [&](pid_t p) { pid = p; };
  child::Child c = started(s, "echo");
  EXPECT_EQ(echo(c, "x"), "x");
  const std::optional<std::uint64_t> limit = cpu_limit_of(pid);
  ASSERT_TRUE(limit.has_value());
  // 3 s for the cap in whole seconds, 1 s above it, 1 s for the time
  // spent (rounded up), a little more for a slow start.
  EXPECT_GE(*limit, 5u);
  EXPECT_LE(*limit, 8u);
  EXPECT_EQ(c.finish(), std::nullopt);
}

// When a terminating signal ends the run, its handler kills the children
// the registry holds; the parent then sees a child ended from outside.
TEST(Child, TheCleanupRegistryKillsRunningChildren) {
  pid_t pid = -1;
  child::Settings s = settings();
  s.on_child = [&](pid_t p) { pid = p; };
  child::Child c = started(s, "sleep");
  c.begin("input.h5", 0);
  sl_store::cleanup::remove_registered();  // what a terminating signal does
  EXPECT_EQ(c.head(), std::nullopt);
  EXPECT_EQ(c.fail(), "input.h5: the HDF5 worker was ended from outside (signal 9)");
}

TEST(Child, LimitsFollowTheInputsSize) {
  child::Settings s;
  struct Case {
    std::uint64_t bytes;
    std::chrono::milliseconds time;
  };
  const Case cases[] = {
      {0, 10s},
      {12 << 10, 10s},  // whole MiB count: a small file has the floor
      {std::uint64_t{3} << 20, 10750ms},
      {std::uint64_t{396} << 20, 109s},
      {std::uint64_t{1} << 30, 120s},
      {~std::uint64_t{0}, 120s},
  };
  for (const Case& k : cases) EXPECT_EQ(child::time_for(s, k.bytes), k.time) << k.bytes;
  s.time_limit = 300ms;
  EXPECT_EQ(child::time_for(s, std::uint64_t{1} << 30), 300ms);
  EXPECT_EQ(child::time_for(s, 0), 300ms);
  EXPECT_EQ(child::growth_for(0), std::uint64_t{512} << 20);
  EXPECT_EQ(child::growth_for(12 << 10), (std::uint64_t{512} << 20) + 4 * (12 << 10));
  EXPECT_EQ(child::growth_for(~std::uint64_t{0}), ~std::uint64_t{0});
}

// The program's own executable, however it was started: run as itself,
// /proc/self/exe is spawned as it is.
TEST(Child, TheOwnExecutableIsSpawnedThroughItsLink) {
  const auto program = child::spawned_program("/proc/self/exe");
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(*program, "/proc/self/exe");
  EXPECT_EQ(child::spawned_program("/x/y"), fs::path("/x/y"));
}

// A child whose spawning process is gone before it asked for its death
// signal (the race that signal alone leaves open) ends at once instead of
// serving no one.
TEST(Child, AChildOfAParentAlreadyGoneEndsAtOnce) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  std::vector<std::string> words = {SL_STAND_IN_CHILD,
                                    std::string(child::kRole),
                                    std::to_string(std::uint64_t{512} << 20),
                                    std::to_string(dead),
                                    "5",
                                    "sleep"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);
  ::close(ends[1]);
  int status = 0;
  // The stand-in sleeps for ever once it serves: bounded by the test's own
  // wait, it must have ended by itself.
  const bool ended =
      sl_testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), child::kBadCallStatus);
}
