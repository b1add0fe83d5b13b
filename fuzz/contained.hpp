#pragma once
// What a fuzz target whose inputs reach libhdf5 in a contained child needs,
// included by the target's one source file: the sanitizers' settings for
// the library's own faults, and the child's role taken at start.

#include <dirent.h>
#include <unistd.h>

#include "sl_store/child.hpp"

// libhdf5 1.10 leaks some of its own free-list blocks on the error paths of
// damaged object headers (in the child). Those blocks are the library's,
// not ours to free, so leaks whose stacks pass through it are skipped.
extern "C" const char* __lsan_default_suppressions() { return "leak:libhdf5\n"; }

// A damaged length makes libhdf5 ask malloc for absurd sizes; it takes a
// null answer as a read error, as production does (there the child's
// address-space limit gives the null answer; here the allocation size limit
// stands in for it, since the sanitizer build sets no address-space limit).
// An absurd allocation of ours still fails: operator new throws.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=2048";
}

namespace fuzz_contained {

/// In the target's LLVMFuzzerInitialize, before libFuzzer looks at the
/// arguments: a process started as a contained child serves `job` and ends
/// (without the exit-time leak check of the fuzzing process).
template <class Job>
void serve_if_child(int argc, char** argv, const Job& job) {
  if (sl_store::child::is_child_call(argc, argv)) _exit(sl_store::child::serve(argc, argv, job));
}

/// The descriptors this process holds open: a run that leaves one behind
/// per input (a child's socket or memory file) shows as a growing count.
inline int open_descriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

}  // namespace fuzz_contained
