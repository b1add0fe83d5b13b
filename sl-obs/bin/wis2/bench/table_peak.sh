#!/usr/bin/env bash
# Peak resident memory (KiB, /usr/bin/time -f %M) and time of `sl_wis2
# table` over one, three and six copies of one legal 1,100-byte payload:
# ten compressed SYNOP messages of 65,535 subsets each, 3,276,750 rows
# (wis2_peak writes it).
# Usage: table_peak.sh BUILD_DIR [OTHER_SL_WIS2]
#   With OTHER_SL_WIS2 (another build's binary) each run is made with both
#   and the tables, records and standard outputs are compared with cmp.
# Goal: every peak under 512 MB (524,288 KiB).
set -euo pipefail
build=${1:?usage: table_peak.sh BUILD_DIR [OTHER_SL_WIS2]}
other=${2:-}
bin=$build/sl-obs/bin/wis2/sl_wis2
peak=$build/sl-obs/bin/wis2/wis2_peak
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$peak" inputs "$work"
f=$work/synops.bufr

run() {  # label, binary, kept as, payloads: prints the peak and the time
  local label=$1 binary=$2 kept=$3 payloads=$4
  # Both binaries write the same path, which the records name.
  mkdir -p "$work/out"
  /usr/bin/time -o "$work/usage" -f '%M %e' "$binary" table --payloads "$payloads" \
    --out "$work/out/t.csv" >"$work/out/stdout"
  read -r kib seconds <"$work/usage"
  printf '%-28s peak %8s KiB  %6s s  rows %s\n' "$label" "$kib" "$seconds" \
    "$(grep -m1 '"rows"' "$work/out/stdout" | tr -dc 0-9)"
  mv "$work/out" "$work/$kept"
}

for copies in 1 3 6; do
  payloads=$f
  for ((i = 1; i < copies; ++i)); do payloads+=",$f"; done
  run "$copies copies" "$bin" new "$payloads"
  if [[ -n $other ]]; then
    run "$copies copies, other binary" "$other" old "$payloads"
    for file in t.csv t.json stdout; do
      cmp "$work/new/$file" "$work/old/$file" && echo "  $file: same bytes"
    done
  fi
  rm -rf "$work/new" "$work/old"
done
