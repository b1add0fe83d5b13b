#!/usr/bin/env python3
"""End-to-end wall time and peak memory of the `table` commands.

Every command runs as the real binary under `/usr/bin/time -f %M` (peak
resident memory) and each line prints its wall time, CPU time and peak
memory beside the reference a user would otherwise reach for, in the same
run:

- `sl_igra2 table` and `sl_ndbc table` on one station or platform file of
  each requested size, built from the real sample files in testdata/ (the
  sample's lines repeated, each copy's dates moved on so that every sounding
  and hour is new), beside pandas reads of the same file;
- with `--many N`, the same two commands over N files of the first size
  (16 files of 50 MB are 800 MB of input), where peak memory must stay that
  of one file's working set however many files there are;
- `sl_wis2 table` over the archive `bench_wis2_table --write-archive` makes,
  beside `sha256sum` of the same payload files (the floor: every payload is
  read and hashed);
- `sl_amv table --no-thin` over the granules `bench_amv --write-granules`
  makes, beside `amv_reference.py` (Debian's netCDF4 and numpy).

    python3 sl-obs/bench/table_commands.py --build build --sizes 10,50,100
    python3 sl-obs/bench/table_commands.py --build build --sizes 50 --many 16

The pandas reads run only when pandas is importable. It is not among the
packages CI installs; on Debian install it on demand with

    apt-get install -y python3-pandas

and run the script with the system interpreter (/usr/bin/python3). A
command whose binary is not built is left out with a note. The inputs and
outputs go into a temporary directory (or --work DIR), removed at the end
unless --keep is given.
"""

import argparse
import glob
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


def platform_line(platform):
    return ("{}|N|3-meter foundation buoy|3D41|SOUTH HATTERAS - 225 NM South of Cape Hatteras|"
            "SCOOP payload|31.743 N 74.955 W (31&#176;44'36\" N 74&#176;57'18\" W)|E|FZNT23|\n"
            ).format(platform)


def build_many(work, size_mb, count):
    """IGRA2 and NDBC directories of `count` files of `size_mb` each: the
    first file is built, the others are copies under other names (IGRA2
    station USM000700NN, NDBC platform 410NN)."""
    igra2_one, ndbc_one = build_inputs(work, size_mb)
    igra2_dir = os.path.join(work, f"igra2-{count}x{size_mb}")
    ndbc_dir = os.path.join(work, f"ndbc-{count}x{size_mb}")
    os.makedirs(igra2_dir, exist_ok=True)
    os.makedirs(os.path.join(ndbc_dir, "realtime2"), exist_ok=True)
    shutil.copy(os.path.join(igra2_one, "igra2-station-list.txt"), igra2_dir)
    table = STATION_TABLE
    for k in range(count):
        shutil.copy(os.path.join(igra2_one, "USM00070026-data.txt"),
                    os.path.join(igra2_dir, f"USM000700{k:02d}-data.txt"))
        platform = f"410{k:02d}"
        shutil.copy(os.path.join(ndbc_one, "realtime2", "41002.txt"),
                    os.path.join(ndbc_dir, "realtime2", f"{platform}.txt"))
        if platform != "41002":
            table += platform_line(platform)
    with open(os.path.join(ndbc_dir, "station_table.txt"), "w") as f:
        f.write(table)
    shutil.rmtree(igra2_one)
    shutil.rmtree(ndbc_one)
    return igra2_dir, ndbc_dir


def dir_bytes(path):
    return sum(os.path.getsize(p) for p in glob.glob(os.path.join(path, "**"), recursive=True)
               if os.path.isfile(p))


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


def run_timed(argv, stdout=subprocess.DEVNULL):
    """Wall seconds, CPU seconds (user + system) and peak RSS in bytes of one run."""
    with tempfile.NamedTemporaryFile("r", prefix="time-", suffix=".txt") as report:
        t0 = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%U %S %M"] + argv,
                              stdout=stdout, stderr=subprocess.PIPE, text=True)
        wall = time.perf_counter() - t0
        if done.returncode != 0:
            sys.exit(f"{argv[0]} failed:\n{done.stderr}")
        user, system, peak_kb = report.read().split()[-3:]
    return wall, float(user) + float(system), int(peak_kb) * 1024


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


def line(label, wall, cpu, rss, extra=""):
    print(f"  {label:34s} wall {wall:7.3f} s  cpu {cpu:7.3f} s  peak RSS {rss / MB:7.1f} MB"
          f"{extra}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build"), help="the CMake build directory")
    ap.add_argument("--sizes", default="10,50,100", help="input sizes in MB, comma separated")
    ap.add_argument("--many", type=int, default=0,
                    help="also run igra2 and ndbc over this many files of the first size")
    ap.add_argument("--only", default="igra2,ndbc,wis2,amv",
                    help="the commands to run, comma separated")
    ap.add_argument("--repeat", type=int, default=3, help="runs per command (best is kept)")
    ap.add_argument("--pandas-repeat", type=int, default=1, help="runs per pandas read")
    ap.add_argument("--no-references", action="store_true",
                    help="run the commands only (no pandas, sha256sum or netCDF4 reference)")
    ap.add_argument("--baseline", help="another build directory whose commands run beside, "
                    "on the same inputs (a before-and-after comparison)")
    ap.add_argument("--work", help="where the inputs go (default: a temporary directory)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory and its inputs")
    args = ap.parse_args()
    only = set(args.only.split(","))

    def binary(build, rel):
        path = os.path.join(build, rel)
        return path if os.access(path, os.X_OK) else None

    builds = [("", args.build)] + ([("baseline ", args.baseline)] if args.baseline else [])
    work = args.work or tempfile.mkdtemp(prefix="table-commands-")
    os.makedirs(work, exist_ok=True)
    readers = None if args.no_references else pandas_reads()
    if readers is None and not args.no_references:
        print("pandas not importable: the pandas columns are left out "
              "(apt-get install -y python3-pandas; run with /usr/bin/python3)")
    window = ["--start", "1900-01-01T00:00:00Z", "--end", "2100-01-01T00:00:00Z"]

    def run_both(name, rel, argv_of, out, input_bytes):
        """The command of each build; the best wall and CPU, the largest peak.
        Returns the current build's figures."""
        mine = None
        for label, build in reversed(builds):
            b = binary(build, rel)
            if b is None:
                print(f"  {label + name}: {os.path.join(build, rel)} is not built")
                continue
            # The baseline runs once: an old build can be very slow.
            runs = 1 if label else args.repeat
            wall, cpu, rss = best_of(runs, lambda: run_timed(argv_of(b, out)))
            csv = os.path.getsize(out)
            line(label + name, wall, cpu, rss,
                 f"  CSV {csv / MB:7.1f} MB  RSS/input {rss / input_bytes:5.2f}")
            if not label:
                mine = (wall, cpu, rss)
            os.remove(out)
            os.remove(os.path.splitext(out)[0] + ".json")
        return mine

    def igra2_ndbc(tag, igra2_dir, ndbc_dir, igra2_txt, ndbc_txt):
        jobs = [
            ("igra2", "sl_igra2 table", "sl-obs/bin/igra2/sl_igra2", igra2_txt,
             lambda b, out: [b, "table", "--zips", igra2_dir, "--out", out] + window,
             ["igra2 read_fwf", "igra2 read_csv(\\s+)"]),
            ("ndbc", "sl_ndbc table", "sl-obs/bin/ndbc/sl_ndbc", ndbc_txt,
             lambda b, out: [b, "table", "--dir", ndbc_dir, "--out", out] + window,
             ["ndbc read_csv(\\s+)"]),
        ]
        for key, name, rel, sources, argv_of, pandas_names in jobs:
            if key not in only:
                continue
            total = sum(os.path.getsize(p) for p in sources)
            print(f"{tag} {name}: {len(sources)} file(s), {total / MB:.1f} MB", flush=True)
            mine = run_both(name, rel, argv_of, os.path.join(work, f"{key}-{tag}.csv"), total)
            for p in pandas_names if readers and mine else []:
                p_wall, p_cpu = 0.0, 0.0
                for source in sources:
                    w, c = time_pandas(args.pandas_repeat, readers[p], source)
                    p_wall, p_cpu = p_wall + w, p_cpu + c
                line("pandas " + p, p_wall, p_cpu, 0,
                     f"  command/pandas {mine[0] / p_wall:5.3f} (wall), "
                     f"{mine[1] / p_cpu:5.3f} (cpu)")

    try:
        if only & {"igra2", "ndbc"}:
            for size_mb in (int(s) for s in args.sizes.split(",")):
                igra2_dir, ndbc_dir = build_inputs(work, size_mb)
                igra2_ndbc(f"{size_mb} MB", igra2_dir, ndbc_dir,
                           [os.path.join(igra2_dir, "USM00070026-data.txt")],
                           [os.path.join(ndbc_dir, "realtime2", "41002.txt")])
                if not args.keep:
                    shutil.rmtree(igra2_dir)
                    shutil.rmtree(ndbc_dir)
            if args.many:
                size_mb = int(args.sizes.split(",")[0])
                igra2_dir, ndbc_dir = build_many(work, size_mb, args.many)
                igra2_ndbc(f"{args.many}x{size_mb} MB", igra2_dir, ndbc_dir,
                           sorted(glob.glob(os.path.join(igra2_dir, "*-data.txt"))),
                           sorted(glob.glob(os.path.join(ndbc_dir, "realtime2", "*.txt"))))
                if not args.keep:
                    shutil.rmtree(igra2_dir)
                    shutil.rmtree(ndbc_dir)

        writer = binary(args.build, "sl-obs/bin/wis2/bench_wis2_table")
        if "wis2" in only and writer:
            archive = os.path.join(work, "wis2-archive")
            subprocess.run([writer, "--write-archive", archive], check=True,
                           stdout=subprocess.DEVNULL)
            payloads = sorted(glob.glob(os.path.join(archive, "payloads", "*", "*")))
            total = dir_bytes(os.path.join(archive, "payloads"))
            print(f"sl_wis2 table: {len(payloads)} payload files, {total / MB:.1f} MB", flush=True)
            mine = run_both("sl_wis2 table", "sl-obs/bin/wis2/sl_wis2",
                            lambda b, out: [b, "table", "--archive", archive, "--out", out],
                            os.path.join(work, "wis2.csv"), total)
            if not args.no_references:
                floor = best_of(args.repeat, lambda: run_timed(["sha256sum"] + payloads))
                line("sha256sum of the payloads", *floor,
                     f"  command/floor {mine[0] / floor[0]:5.2f} (wall)" if mine else "")
        elif "wis2" in only:
            print("sl_wis2 table: bench_wis2_table is not built")

        writer = binary(args.build, "sl-obs/bin/amv/bench_amv")
        if "amv" in only and writer:
            granules = os.path.join(work, "amv-granules")
            listed = subprocess.run([writer, f"--write-granules={granules}"], check=True,
                                    stdout=subprocess.PIPE, text=True).stdout.split()
            total = sum(os.path.getsize(p) for p in listed)
            print(f"sl_amv table --no-thin: {len(listed)} granules, {total / MB:.1f} MB",
                  flush=True)
            files = [a for p in listed for a in ("--files", p)]
            mine = run_both("sl_amv table --no-thin", "sl-obs/bin/amv/sl_amv",
                            lambda b, out: [b, "table", "--no-thin", "--out", out] + files,
                            os.path.join(work, "amv.csv"), total)
            script = os.path.join(TOP, "sl-obs", "bin", "amv", "bench", "amv_reference.py")
            try:
                if args.no_references:
                    raise ImportError
                import netCDF4  # noqa: F401
                ref = best_of(1, lambda: run_timed(["/usr/bin/python3", script] + listed))
                line("amv_reference.py (netCDF4)", *ref,
                     f"  command/reference {mine[0] / ref[0]:5.3f} (wall)" if mine else "")
            except ImportError:
                if not args.no_references:
                    print("  netCDF4 not importable: the reference is left out "
                          "(apt-get install -y python3-netcdf4)")
        elif "amv" in only:
            print("sl_amv table: bench_amv is not built")
    finally:
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
