#include "sl_store/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using sl_store::cores::threads_for;
using sl_store::cores::usable_cores;

// The processors this process may run on, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// The threads sized for `cores` usable processors: the cores less the
// reserve, at least 1, at most the cap (itself at least 1).
struct Sizing {
  unsigned reserve, cap;
};
constexpr Sizing kSizings[] = {{0, 1}, {0, 64}, {1, 64}, {2, 3}, {3, 6}, {8, 64}, {100, 5}, {0, 0}};

unsigned sized(unsigned cores, Sizing s) {
  return std::clamp(cores > s.reserve ? cores - s.reserve : 0, 1u, std::max(s.cap, 1u));
}

// In a child narrowed to the first `count` allowed processors, the count
// seen is exactly that, and the threads are sized from it.
bool counts_a_narrowed_set(const std::vector<int>& cpus, std::size_t count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) return false;
  if (usable_cores() != count) return false;
  for (const Sizing s : kSizings) {
    if (threads_for(s.reserve, s.cap) != sized(static_cast<unsigned>(count), s)) return false;
  }
  return true;
}

TEST(Cores, CountsTheAffinityMaskNotTheMachine) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(usable_cores(), cpus.size());
  EXPECT_LE(usable_cores(), std::thread::hardware_concurrency());
  for (const Sizing s : kSizings) {
    EXPECT_EQ(threads_for(s.reserve, s.cap), sized(usable_cores(), s)) << s.reserve << " " << s.cap;
  }
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, cpus.size()}) {
    if (count > cpus.size()) continue;
    EXPECT_EXIT(std::_Exit(counts_a_narrowed_set(cpus, count) ? 0 : 1), testing::ExitedWithCode(0),
                "")
        << count;
  }
}

}  // namespace
