#!/usr/bin/env python3
"""End-to-end timing of the two `table` commands on large inputs.

Builds, from the real sample files in testdata/, one IGRA2 station file and
one NDBC platform file of each requested size (the sample's lines repeated,
each copy's dates moved on so that every sounding and hour is new), runs
`sl_igra2 table` and `sl_ndbc table` over them under /usr/bin/time -v, and
reads the same files with pandas beside them. Prints, per size, the wall
time of each command (best of --repeat runs), its peak resident memory, the
CSV it wrote, and the pandas parse time with the ratio between the two
(wall and CPU seconds: the commands hash on a second thread, and on a busy
machine the CPU figures are the steadier ones).

    python3 sl-obs/bench/table_commands.py --build build --sizes 10,50,100

The pandas reads run only when pandas is importable. It is not among the
packages CI installs; on Debian install it on demand with

    apt-get install -y python3-pandas

and run the script with the system interpreter (/usr/bin/python3). The
inputs and outputs go into a temporary directory (or --work DIR), removed at
the end unless --keep is given.
"""

import argparse
import datetime as dt
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
IGRA2_SAMPLE = os.path.join(TOP, "testdata", "igra2", "USM00070026-data.txt.zip")
NDBC_SAMPLE = os.path.join(TOP, "testdata", "ndbc", "41002.txt")
STATION_LIST_LINE = (
    "USM00070026  71.2889 -156.7833   12.0 AK BARROW                         2010 2010      3\n"
)
STATION_TABLE = (
    "# STATION_ID | OWNER | TTYPE | HULL | NAME | PAYLOAD | LOCATION | TIMEZONE | FORECAST | NOTE\n"
    "#            |       |       |      |      |         |          |          |          |\n"
    "41002|N|3-meter foundation buoy|3D41|SOUTH HATTERAS - 225 NM South of Cape Hatteras|"
    "SCOOP payload|31.743 N 74.955 W (31&#176;44'36\" N 74&#176;57'18\" W)|E|FZNT23|\n"
)
MB = 1_000_000


def igra2_sample():
    with zipfile.ZipFile(IGRA2_SAMPLE) as z:
        return z.read(z.namelist()[0]).decode("ascii").splitlines(keepends=True)


def shifted_igra2(lines, shift):
    # A header line holds its date in columns 14-23 ("YYYY MM DD").
    out = []
    for line in lines:
        if line.startswith("#"):
            d = dt.date(int(line[13:17]), int(line[18:20]), int(line[21:23])) + shift
            line = line[:13] + d.strftime("%Y %m %d") + line[23:]
        out.append(line)
    return "".join(out)


def shifted_ndbc(lines, shift):
    # A report line begins "YYYY MM DD hh mm"; the two header lines stay first.
    out = []
    for line in lines:
        t = dt.datetime.strptime(line[:16], "%Y %m %d %H %M") + shift
        out.append(t.strftime("%Y %m %d %H %M") + line[16:])
    return "".join(out)


def write_repeated(path, head, copy_of, size):
    """Writes `head` then copies 0, 1, 2, ... until the file holds `size` bytes."""
    written = 0
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(head)
        written += len(head)
        k = 0
        while written < size:
            chunk = copy_of(k)
            f.write(chunk)
            written += len(chunk)
            k += 1
    return written


def build_inputs(work, size_mb):
    """The IGRA2 and NDBC input directories of one size."""
    size = size_mb * MB
    igra2_dir = os.path.join(work, f"igra2-{size_mb}")
    os.makedirs(igra2_dir, exist_ok=True)
    lines = igra2_sample()
    # The sample spans two days: each copy moves on by two.
    write_repeated(
        os.path.join(igra2_dir, "USM00070026-data.txt"),
        "",
        lambda k: shifted_igra2(lines, dt.timedelta(days=2 * k)),
        size,
    )
    with open(os.path.join(igra2_dir, "igra2-station-list.txt"), "w") as f:
        f.write(STATION_LIST_LINE)

    ndbc_dir = os.path.join(work, f"ndbc-{size_mb}")
    os.makedirs(os.path.join(ndbc_dir, "realtime2"), exist_ok=True)
    os.makedirs(os.path.join(ndbc_dir, "stations"), exist_ok=True)
    with open(NDBC_SAMPLE, encoding="ascii") as f:
        all_lines = f.read().splitlines(keepends=True)
    head, reports = "".join(all_lines[:2]), all_lines[2:]
    # The sample spans 2018-06-17 to 2018-08-01, newest first: each copy
    # moves back by 46 days so the file stays newest first.
    write_repeated(
        os.path.join(ndbc_dir, "realtime2", "41002.txt"),
        head,
        lambda k: shifted_ndbc(reports, dt.timedelta(days=-46 * k)),
        size,
    )
    with open(os.path.join(ndbc_dir, "station_table.txt"), "w") as f:
        f.write(STATION_TABLE)
    return igra2_dir, ndbc_dir


def run_timed(argv):
    """Wall seconds, CPU seconds (user + system) and peak RSS in bytes of one run."""
    t0 = time.perf_counter()
    done = subprocess.run(
        ["/usr/bin/time", "-v"] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
    )
    wall = time.perf_counter() - t0
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed:\n{done.stderr}")

    def field(name):
        m = re.search(name + r": ([\d.]+)", done.stderr)
        return float(m.group(1)) if m else 0.0

    cpu = field(r"User time \(seconds\)") + field(r"System time \(seconds\)")
    return wall, cpu, int(field(r"Maximum resident set size \(kbytes\)")) * 1024


def best_of(repeat, fn):
    runs = [fn() for _ in range(repeat)]
    return min(r[0] for r in runs), min(r[1] for r in runs), max(r[2] for r in runs)


def pandas_reads():
    try:
        import pandas as pd
    except ImportError:
        return None

    def igra2_fwf(path):
        # The level lines by their fixed columns; header lines skipped.
        cols = [(0, 1), (1, 2), (3, 8), (9, 15), (15, 16), (16, 21), (21, 22), (22, 27),
                (27, 28), (28, 33), (34, 39), (40, 45), (46, 51)]
        return pd.read_fwf(path, colspecs=cols, comment="#", header=None)

    def igra2_ws(path):
        # The same lines split on white space by the C parser (flags stay glued).
        return pd.read_csv(path, sep=r"\s+", comment="#", header=None,
                           names=[f"c{i}" for i in range(9)])

    def ndbc_ws(path):
        return pd.read_csv(path, sep=r"\s+", comment="#", header=None, na_values=["MM"])

    return {"igra2 read_fwf": igra2_fwf, "igra2 read_csv(\\s+)": igra2_ws,
            "ndbc read_csv(\\s+)": ndbc_ws}


def time_pandas(repeat, fn, path):
    """Best wall and CPU seconds of the read."""
    walls, cpus = [], []
    for _ in range(repeat):
        t0, c0 = time.perf_counter(), time.process_time()
        frame = fn(path)
        walls.append(time.perf_counter() - t0)
        cpus.append(time.process_time() - c0)
        del frame
    return min(walls), min(cpus)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build"), help="the CMake build directory")
    ap.add_argument("--sizes", default="10,50,100", help="input sizes in MB, comma separated")
    ap.add_argument("--repeat", type=int, default=3, help="runs per command (best is kept)")
    ap.add_argument("--pandas-repeat", type=int, default=1, help="runs per pandas read")
    ap.add_argument("--baseline", help="another build directory whose commands run beside, "
                    "on the same inputs (a before-and-after comparison)")
    ap.add_argument("--work", help="where the inputs go (default: a temporary directory)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory and its inputs")
    args = ap.parse_args()

    def programs(build):
        found = (os.path.join(build, "sl-obs", "bin", "igra2", "sl_igra2"),
                 os.path.join(build, "sl-obs", "bin", "ndbc", "sl_ndbc"))
        for b in found:
            if not os.access(b, os.X_OK):
                sys.exit(f"{b} is not built (ninja -C {build} sl_igra2 sl_ndbc)")
        return found

    igra2_bin, ndbc_bin = programs(args.build)
    builds = [("", args.build)] + ([("baseline ", args.baseline)] if args.baseline else [])
    work = args.work or tempfile.mkdtemp(prefix="table-commands-")
    os.makedirs(work, exist_ok=True)
    readers = pandas_reads()
    if readers is None:
        print("pandas not importable: the pandas columns are left out "
              "(apt-get install -y python3-pandas; run with /usr/bin/python3)")
    try:
        for size_mb in (int(s) for s in args.sizes.split(",")):
            igra2_dir, ndbc_dir = build_inputs(work, size_mb)
            igra2_txt = os.path.join(igra2_dir, "USM00070026-data.txt")
            ndbc_txt = os.path.join(ndbc_dir, "realtime2", "41002.txt")
            window = ["--start", "1900-01-01T00:00:00Z", "--end", "2100-01-01T00:00:00Z"]
            jobs = [
                ("sl_igra2 table", igra2_txt, os.path.join(work, f"igra2-{size_mb}.csv"),
                 lambda b, out: [programs(b)[0], "table", "--zips", igra2_dir, "--out", out] + window,
                 ["igra2 read_fwf", "igra2 read_csv(\\s+)"]),
                ("sl_ndbc table", ndbc_txt, os.path.join(work, f"ndbc-{size_mb}.csv"),
                 lambda b, out: [programs(b)[1], "table", "--dir", ndbc_dir, "--out", out] + window,
                 ["ndbc read_csv(\\s+)"]),
            ]
            for name, source, out, argv_of, pandas_names in jobs:
                for label, build in reversed(builds):
                    # The baseline runs once: an old build can be very slow.
                    runs = 1 if label else args.repeat
                    wall, cpu, rss = best_of(runs, lambda: run_timed(argv_of(build, out)))
                    csv = os.path.getsize(out)
                    print(f"{size_mb:4d} MB  {label + name:24s} input "
                          f"{os.path.getsize(source) / MB:7.1f} MB  wall {wall:7.3f} s  "
                          f"cpu {cpu:7.3f} s  peak RSS {rss / MB:7.1f} MB  CSV {csv / MB:7.1f} MB  "
                          f"RSS/CSV {rss / csv:5.2f}", flush=True)
                for p in pandas_names if readers else []:
                    p_wall, p_cpu = time_pandas(args.pandas_repeat, readers[p], source)
                    print(f"{'':9s}pandas {p:22s} wall {p_wall:7.3f} s  cpu {p_cpu:7.3f} s  "
                          f"command {p_wall / wall:5.1f}x faster (wall), "
                          f"{p_cpu / cpu:5.1f}x (cpu)", flush=True)
                os.remove(out)
                os.remove(os.path.splitext(out)[0] + ".json")
            if not args.keep:
                shutil.rmtree(igra2_dir)
                shutil.rmtree(ndbc_dir)
    finally:
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
