#pragma once
// How many processors this process may run on: the threads a command
// starts for its own work are sized from it.

namespace sl_store::cores {

/// The processors in this process's affinity mask (as `taskset` or a
/// container's CPU set narrows it), else those online; at least 1.
unsigned usable_cores();

}  // namespace sl_store::cores
