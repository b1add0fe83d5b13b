#include "sl_store/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "sl_testing/sanitizer.hpp"

namespace child = sl_store::child;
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

TEST(Child, StoppedSleepingOrLoopingChildrenPassTheTimeLimit) {
  for (const char* how : {"stop", "sleep", "loop"}) {
    SCOPED_TRACE(how);
    const child::Settings s = settings(300ms);
    pid_t pid = -1;
    child::Settings hooked = s;
    hooked.on_child = [&](pid_t p) { pid = p; };
    child::Child c = started(hooked, how);
    c.begin("slow.nc");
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
  c.begin("a.nc");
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
