#!/usr/bin/python3
"""Wall time and peak memory of sl_atms decode against decode_numpy.py (the
h5py + numpy.save reference beside this script) on the same pairs.

    decode_against_numpy.py SL_ATMS RUNS WORK INPUT_DIR [INPUT_DIR ...]

Each INPUT_DIR holds a pairs.txt (build/sl-atms/make_atms_granules writes
one). For every input the two run alternately, RUNS times each, into a
directory removed before each run (the removal is not timed). Prints the
medians of the wall time and of the largest resident size (the largest
process of the run: sl_atms or one of its readers, the Python process),
their ratio and the load average.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "decode_numpy.py")


def run(argv):
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    took = time.perf_counter() - start
    err = child.stderr.read()
    child.stderr.close()
    if status != 0:
        sys.exit(f"{argv[0]}: {err.decode(errors='replace')}")
    return took, usage.ru_maxrss / 1024


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    program, runs, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    print("| input | h5py + numpy | sl_atms | sl_atms / script | memory (script, sl_atms) | load |")
    print("|---|---|---|---|---|---|")
    for inp in sys.argv[4:]:
        pairs = os.path.join(inp, "pairs.txt")
        label = os.path.basename(os.path.normpath(inp))
        commands = {
            "script": lambda out: [sys.executable, REFERENCE, pairs, out],
            "ours": lambda out: [program, "decode", out, "@" + pairs],
        }
        times = {k: [] for k in commands}
        peaks = {k: [] for k in commands}
        for i in range(runs):
            for k in ("script", "ours") if i % 2 == 0 else ("ours", "script"):
                out = os.path.join(work, f"{label}-{k}")
                shutil.rmtree(out, ignore_errors=True)
                took, peak = run(commands[k](out))
                times[k].append(took)
                peaks[k].append(peak)
        s, o = statistics.median(times["script"]), statistics.median(times["ours"])
        print(f"| {label} | {s:.3f} s | {o:.3f} s | {o / s:.2f} | "
              f"{statistics.median(peaks['script']):.0f} MiB, "
              f"{statistics.median(peaks['ours']):.0f} MiB | {os.getloadavg()[0]:.1f} |",
              flush=True)


if __name__ == "__main__":
    main()
