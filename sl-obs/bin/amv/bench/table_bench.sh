#!/usr/bin/env bash
# End-to-end figures of `sl_amv table`, wall time and peak resident memory
# (/usr/bin/time -f %M) beside each other:
#   speed:  `table --no-thin` over bench_amv's four granules (1.2 M vectors),
#           best of three, and the netCDF4 + numpy reference over the same
#           files when python3 can import netCDF4;
#   memory: `table` over the 25,000,000-vector granule that deflates to a few
#           megabytes, once alone and once as three granules, so a peak that
#           grew with the number of granules would show.
#
#   sl-obs/bin/amv/bench/table_bench.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR defaults to build/ (it needs sl_amv and bench_amv); WORK_DIR to
# a temporary directory, removed at the end. SL_AMV=path runs another sl_amv
# (say an older build) over the same inputs. NO_THIN_LARGE=1 also runs
# `--no-thin` over the large granule: its 50 M rows make a CSV of several
# gigabytes, which the table writer holds until it writes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../.." && pwd)
build=${1:-$top/build}
amv=${SL_AMV:-$build/sl-obs/bin/amv/sl_amv}
bench=$build/sl-obs/bin/amv/bench_amv
work=${2:-}
if [[ -z $work ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

# Runs a command three times; prints the best wall seconds and its peak KiB.
best_of_three() {
  local best="" peak=""
  for _ in 1 2 3; do
    local start end kib secs
    start=$(date +%s.%N)
    /usr/bin/time -f %M "$@" >/dev/null 2>"$work/time.txt" || { cat "$work/time.txt" >&2; exit 1; }
    end=$(date +%s.%N)
    kib=$(tail -n 1 "$work/time.txt")
    secs=$(echo "$end - $start" | bc -l)
    if [[ -z $best ]] || (( $(echo "$secs < $best" | bc -l) )); then best=$secs peak=$kib; fi
  done
  printf '%.3f %s\n' "$best" "$peak"
}

echo "== speed: table --no-thin over the bench granules"
mapfile -t small < <("$bench" --write-granules="$work/small")
files=$(IFS=,; echo "${small[*]}")
read -r secs kib < <(best_of_three "$amv" table --no-thin --files "$files" --out "$work/small.csv")
printf 'sl_amv table --no-thin: %s s, peak %s MiB\n' "$secs" $((kib / 1024))
if /usr/bin/python3 -c 'import netCDF4' 2>/dev/null; then
  read -r ref refkib < <(best_of_three /usr/bin/python3 "$here/amv_reference.py" "${small[@]}")
  printf 'netCDF4 reference:      %s s, peak %s MiB; ratio %.3f\n' "$ref" $((refkib / 1024)) \
    "$(echo "$secs / $ref" | bc -l)"
else
  echo "netCDF4 reference: python3-netcdf4 is not installed"
fi

echo "== memory: table over the 25,000,000-vector granule"
large=$("$bench" --write-large-granule="$work/large")
printf 'granule: %s bytes\n' "$(stat -c %s "$large")"
second=${large/s20240020000000/s20240020010000}
third=${large/s20240020000000/s20240020020000}
cp "$large" "$second"
cp "$large" "$third"
run_peak() {
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f %M "$@" >/dev/null 2>"$work/time.txt" || { cat "$work/time.txt" >&2; exit 1; }
  end=$(date +%s.%N)
  printf '%.2f s, peak %s MiB' "$(echo "$end - $start" | bc -l)" $(($(tail -n 1 "$work/time.txt") / 1024))
}
echo "one granule:    $(run_peak "$amv" table --files "$large" --out "$work/large.csv"), $(($(wc -l <"$work/large.csv") - 1)) rows"
echo "three granules: $(run_peak "$amv" table --files "$large,$second,$third" --out "$work/large3.csv"), $(($(wc -l <"$work/large3.csv") - 1)) rows"
if [[ ${NO_THIN_LARGE:-0} == 1 ]]; then
  echo "one granule, --no-thin: $(run_peak "$amv" table --no-thin --files "$large" --out "$work/large_all.csv")"
fi
