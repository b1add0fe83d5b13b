#include "sl_store/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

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

// In a child narrowed to the first `count` allowed processors, the count
// seen is exactly that.
bool counts_a_narrowed_set(const std::vector<int>& cpus, std::size_t count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) return false;
  return usable_cores() == count;
}

TEST(Cores, CountsTheAffinityMaskNotTheMachine) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(usable_cores(), cpus.size());
  EXPECT_LE(usable_cores(), std::thread::hardware_concurrency());
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, cpus.size()}) {
    if (count > cpus.size()) continue;
    EXPECT_EXIT(std::_Exit(counts_a_narrowed_set(cpus, count) ? 0 : 1), testing::ExitedWithCode(0),
                "")
        << count;
  }
}

}  // namespace
