// Threads started when the system gives them, and the caller told when it
// does not.

#include "sl_store/threads.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "sl_testing/support.hpp"

namespace {

using sl_store::threads::beside;
using sl_store::threads::try_async;
using sl_store::threads::try_start;

TEST(Threads, WorkRunsOnThreadsOfItsOwn) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran;
  auto started = try_start([&] { ran = std::this_thread::get_id(); });
  ASSERT_TRUE(started);
  started->join();
  EXPECT_NE(ran, caller);

  auto async = try_async([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(async);
  EXPECT_NE(async->get(), caller);

  EXPECT_NE(beside([] { return std::this_thread::get_id(); }).get(), caller);
  auto failing = beside([]() -> int { throw std::runtime_error("inside"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

// Refused a thread, the starts say so without calling the work, and the
// work beside the caller runs where its result is waited for.
TEST(Threads, NoThreadLeavesTheWorkToTheCaller) {
  auto refused = [] {
    if (!sl_testing::refuse_new_threads()) return false;
    const std::thread::id caller = std::this_thread::get_id();
    bool called = false;
    const bool none = !try_start([&] { called = true; }) && !try_async([&] { called = true; });
    std::thread::id ran;
    auto later = beside([&] {
      ran = std::this_thread::get_id();
      return 42;
    });
    const bool deferred = ran == std::thread::id() && later.get() == 42 && ran == caller;
    auto failing = beside([]() -> int { throw std::runtime_error("inside"); });
    bool thrown = false;
    try {
      failing.get();
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    return none && !called && deferred && thrown;
  };
  EXPECT_EXIT(std::_Exit(refused() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
