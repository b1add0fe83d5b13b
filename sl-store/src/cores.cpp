/*
 * Sizes thread counts from the CPUs the scheduler lets this thread use, falling back to the
 * hardware count, and never answers zero.
 */
#include "sl_store/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace sl_store::cores {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

unsigned threads_for(unsigned reserve, unsigned cap) {
  const unsigned cores = usable_cores();
  const unsigned left = cores > reserve ? cores - reserve : 0;
  // Eight cores, reserve 2, cap 4 give 4; a cap of 0 counts as 1.
  return std::clamp(left, 1u, std::max(cap, 1u));
}

}  // namespace sl_store::cores
