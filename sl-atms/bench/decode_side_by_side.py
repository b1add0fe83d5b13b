#!/usr/bin/env python3
"""Wall time of two sl_atms builds decoding the same pairs, side by side.

    decode_side_by_side.py OLD NEW RUNS WORK INPUT_DIR [INPUT_DIR ...]

Each INPUT_DIR holds a pairs.txt (build/sl-atms/make_atms_granules DIR PAIRS
SCANS writes one). For every input the two programs run alternately, RUNS
times each, first into their previous output (made once before the timed
runs) and then into a directory removed before each run (the removal is not
timed). Prints the medians, their ratio and the load average, and checks
that both builds wrote the same files (metadata.json apart from its
source_rev line). Then both programs' start, `--help`, alternately 4 x RUNS
times each.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time


def decode(program, pairs, out):
    start = time.perf_counter()
    done = subprocess.run([program, "decode", out, "@" + pairs],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{program}: {done.stderr.decode(errors='replace')}")
    return took


def without_rev(path):
    with open(path, "rb") as f:
        return [line for line in f if b'"source_rev"' not in line]


def same_output(a, b):
    names = sorted(os.listdir(a))
    if names != sorted(os.listdir(b)):
        return False
    for name in names:
        pa, pb = os.path.join(a, name), os.path.join(b, name)
        if name == "metadata.json":
            if without_rev(pa) != without_rev(pb):
                return False
        else:
            with open(pa, "rb") as fa, open(pb, "rb") as fb:
                if fa.read() != fb.read():
                    return False
    return True


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    old, new, runs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    print("| input | directory | old | new | new / old | load |")
    print("|---|---|---|---|---|---|")
    for inp in sys.argv[5:]:
        pairs = os.path.join(inp, "pairs.txt")
        label = os.path.basename(os.path.normpath(inp))
        for mode in ("reused", "fresh"):
            times = {old: [], new: []}
            outs = {p: os.path.join(work, f"{label}-{tag}-{mode}")
                    for p, tag in ((old, "old"), (new, "new"))}
            for i in range(runs):
                for p in (old, new) if i % 2 == 0 else (new, old):
                    if mode == "fresh":
                        shutil.rmtree(outs[p], ignore_errors=True)
                    elif not os.path.exists(outs[p]):
                        decode(p, pairs, outs[p])
                    times[p].append(decode(p, pairs, outs[p]))
            if not same_output(outs[old], outs[new]):
                sys.exit(f"{label}: the two builds wrote different files")
            o, n = statistics.median(times[old]), statistics.median(times[new])
            print(f"| {label} | {mode} | {o:.3f} s | {n:.3f} s | {n / o:.2f} | "
                  f"{os.getloadavg()[0]:.1f} |", flush=True)
    starts(old, new, runs)


def start(program):
    begin = time.perf_counter()
    subprocess.run([program, "--help"], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - begin


def starts(old, new, runs):
    times = {old: [], new: []}
    for i in range(4 * runs):
        for p in (old, new) if i % 2 == 0 else (new, old):
            times[p].append(start(p))
    o, n = statistics.median(times[old]), statistics.median(times[new])
    print(f"| --help | | {o * 1000:.1f} ms | {n * 1000:.1f} ms | {n / o:.2f} | "
          f"{os.getloadavg()[0]:.1f} |", flush=True)


if __name__ == "__main__":
    main()
