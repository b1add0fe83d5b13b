#include "sl_store/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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

// The stand-in's settings: a CPU floor of `floor`, and a backstop short
// enough for a test (a child that spends no CPU ends by it).
child::Settings settings(std::chrono::milliseconds floor = 20s,
                         std::chrono::milliseconds backstop = 30s) {
  child::Settings s;
  s.program = SL_STAND_IN_CHILD;
  s.address_space = std::uint64_t{512} << 20;
  s.time_floor = floor;
  s.backstop = backstop;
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
  c.begin("job-" + payload);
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
    c.begin("input.h5");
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
  c.begin("input.h5");
  EXPECT_TRUE(c.closing());
  EXPECT_EQ(c.finish(), "input.h5: the HDF5 library failed on this file (malformed answer)");
}

// A child that spins passes its CPU time, which is the file's doing; one
// that spends none (stopped by someone else, or blocked) is ended by the
// backstop, which is not. Neither verdict depends on how busy the machine
// is: CPU time is the child's own, and the backstop counts only time
// without any.
TEST(Child, SpinningChildrenPassTheirCpuTimeStalledOnesTheBackstop) {
  struct Case {
    const char* how;
    std::string line;
    bool file_at_fault;
  };
  const Case cases[] = {
      {"loop", "slow.nc: the HDF5 library did not finish within 0.3 s of CPU time", true},
      {"stop", "slow.nc: the HDF5 worker made no progress for 0.4 s", false},
      {"sleep", "slow.nc: the HDF5 worker made no progress for 0.4 s", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.how);
    pid_t pid = -1;
    child::Settings s = settings(300ms, 400ms);
    s.on_child = [&](pid_t p) { pid = p; };
    child::Child c = started(s, k.how);
    c.begin("slow.nc");
    EXPECT_EQ(c.head(), std::nullopt);
    EXPECT_EQ(c.fail(), k.line);
    EXPECT_EQ(c.file_at_fault(), k.file_at_fault);
    // The child is gone: reaped, not left stopped.
    EXPECT_EQ(::kill(pid, 0), -1);
  }
}

// What a job states widens its CPU time by the figure per MiB, up to the
// cap; the frames that tell the parent never reach the caller.
TEST(Child, WhatAJobStatesEarnsItsTime) {
  struct Case {
    std::uint64_t bytes;
    std::string limit;
  };
  const Case cases[] = {
      {0, "0.2"}, {std::uint64_t{3} << 20, "0.5"}, {std::uint64_t{1} << 40, "0.9"},  // the cap
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bytes);
    child::Settings s = settings(200ms);
    s.time_per_mib = 100ms;
    s.time_limit = 900ms;
    s.library = "netCDF";
    auto c = child::Child::start(s, {"state", std::to_string(k.bytes)}, "a.nc");
    ASSERT_TRUE(c.has_value());
    c->begin("a.nc");
    const auto head = c->head();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->kind, 'T');
    std::string text;
    EXPECT_TRUE(c->text(head->length, text));
    EXPECT_EQ(c->head(), std::nullopt);
    EXPECT_EQ(c->fail(),
              "a.nc: the netCDF library did not finish within " + k.limit + " s of CPU time");
  }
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
      // Sent by a process, SIGXCPU is no CPU limit of the job.
      {"sleep", [](pid_t p) { ::kill(p, SIGXCPU); },
       start + "worker was ended from outside (signal 24)", false},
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
    c.begin("input.h5");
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
  c.begin("input.h5");
  EXPECT_EQ(c.head(), std::nullopt);
  EXPECT_EQ(c.fail(),
            "input.h5: cannot start the HDF5 worker " + script.string() + ": exit status 127");
  EXPECT_FALSE(c.file_at_fault());
}

// A child that stops before it reads a request larger than the socket
// holds: the send gives up at the backstop, and the line says so.
TEST(Child, ASendToAStoppedChildEndsAtTheBackstop) {
  const child::Settings s = settings(20s, 300ms);
  child::Child c = started(s, "stop");
  c.begin("big.nc");
  EXPECT_FALSE(c.request('Q', std::string(std::size_t{64} << 20, 'x')));
  EXPECT_EQ(c.fail(), "big.nc: the HDF5 worker made no progress for 0.3 s");
}

// A child carries its own limit: each job's CPU time in whole seconds of
// the child's life, one above the parent's count, moved on with each job
// and with what it states, so it still ends should it loop while its
// parent cannot end it.
TEST(Child, TheChildCarriesTheJobsCpuLimit) {
  pid_t pid = -1;
  child::Settings s = settings(2500ms);
  s.time_per_mib = 1s;
  s.on_child = [&](pid_t p) { pid = p; };
  auto c = child::Child::start(s, {"state-echo"}, "x.h5");
  ASSERT_TRUE(c.has_value());
  for (std::uint64_t mib : {0, 4, 1}) {
    SCOPED_TRACE(mib);
    c->begin("x.h5");
    ASSERT_TRUE(c->request('Q', std::to_string(mib << 20)));
    const auto head = c->head();
    ASSERT_TRUE(head && head->kind == 'T');
    std::string text;
    ASSERT_TRUE(c->text(head->length, text));
    ASSERT_TRUE(c->closing());
    const std::optional<std::uint64_t> limit = cpu_limit_of(pid);
    ASSERT_TRUE(limit.has_value());
    // 2.5 s and 1 s per MiB stated, from the CPU time spent so far (well
    // under a second), rounded up, and 1 s above.
    EXPECT_GE(*limit, 4 + mib);
    EXPECT_LE(*limit, 6 + mib);
  }
  EXPECT_EQ(c->finish(), std::nullopt);
}

// A reader keeps out of the terminal's signals from its first
// instruction: the signals sent the moment it is spawned, before it could
// ignore them, are blocked until it does.
TEST(Child, TheTerminalsSignalsAtTheSpawnLeaveAChildWorking) {
  child::Settings s = settings();
  s.on_child = [](pid_t p) {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) ::kill(p, sig);
  };
  for (int round = 0; round < 5; ++round) {
    child::Child c = started(s, "echo");
    EXPECT_EQ(echo(c, "after"), "after");
    EXPECT_EQ(c.finish(), std::nullopt);
  }
}

// Start failures that a limit of the run causes say which limit.
TEST(Child, ADescriptorLimitTooLowIsNamed) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlimit low{10, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto c = child::Child::start(settings(), {"echo"}, "x.h5");
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "x.h5: cannot start the HDF5 worker " + std::string(SL_STAND_IN_CHILD) +
                           ": the open-file limit is too low (ulimit -n 10)");
}

// When a terminating signal ends the run, its handler kills the children
// the registry holds; the parent then sees a child ended from outside.
TEST(Child, TheCleanupRegistryKillsRunningChildren) {
  pid_t pid = -1;
  child::Settings s = settings();
  s.on_child = [&](pid_t p) { pid = p; };
  child::Child c = started(s, "sleep");
  c.begin("input.h5");
  sl_store::cleanup::remove_registered();  // what a terminating signal does
  EXPECT_EQ(c.head(), std::nullopt);
  EXPECT_EQ(c.fail(), "input.h5: the HDF5 worker was ended from outside (signal 9)");
}

TEST(Child, LimitsFollowWhatTheJobStates) {
  child::Settings s;
  struct Case {
    std::uint64_t bytes;
    std::chrono::milliseconds time;
  };
  const Case cases[] = {
      {0, 10s},
      {12 << 10, 10s},  // whole MiB count: a small file has the floor
      {std::uint64_t{3} << 20, 10300ms},
      {std::uint64_t{1} << 30, 112400ms},  // 1 GiB stated
      {std::uint64_t{3} << 30, 120s},      // the cap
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
// serving no one: whether that process was reaped, or is a zombie its own
// parent has not reaped yet (its id still answers a signal then).
TEST(Child, AChildOfAParentAlreadyGoneEndsAtOnce) {
  for (const bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "reaped" : "zombie");
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    if (reaped) {
      ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    } else {
      ASSERT_TRUE(sl_testing::eventually([&] { return sl_testing::state_of(dead) == 'Z'; }));
    }
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    std::vector<std::string> words = {SL_STAND_IN_CHILD,
                                      std::string(child::kRole),
                                      std::to_string(std::uint64_t{512} << 20),
                                      std::to_string(dead),
                                      "5000",
                                      "0",
                                      "5000",
                                      std::to_string(std::uint64_t{512} << 20),
                                      "4",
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
    if (!reaped) ::waitpid(dead, nullptr, 0);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), child::kBadCallStatus);
  }
}
