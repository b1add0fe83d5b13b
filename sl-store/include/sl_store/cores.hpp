#pragma once
// How many processors this process may use, and how many threads a command
// starts for its own work: sized from them, never from the machine.

namespace sl_store::cores {

/// The processors in this process's affinity mask (as `taskset` or a
/// container's CPU set narrows it), else those online; at least 1.
unsigned usable_cores();

/// The threads to start for a piece of work: the usable cores less the
/// `reserve` that the caller keeps for threads of its own (each thread that
/// sets the pace wants a core it never waits for), at least 1 and at most
/// `cap`, itself at least 1.
unsigned threads_for(unsigned reserve, unsigned cap);

}  // namespace sl_store::cores
