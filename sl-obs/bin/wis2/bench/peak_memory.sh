#!/usr/bin/env bash
# Peak resident memory (KiB, /usr/bin/time -f %M) of `sl_wis2 dump` on the
# hostile BUFR inputs and of `subscribe` over the scripted TLS MQTT peer.
# Usage: peak_memory.sh BUILD_DIR   (a Release build with benchmarks on)
# Goals: each dump under 1 GiB; subscribe at most twice its record.json
# plus 64 MB.
set -euo pipefail
build=${1:?usage: peak_memory.sh BUILD_DIR}
bin=$build/sl-obs/bin/wis2/sl_wis2
peak=$build/sl-obs/bin/wis2/wis2_peak
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {  # label, command...: the peak, and the output's bytes or last line
  local label=$1
  shift
  local bytes
  bytes=$(/usr/bin/time -o "$work/kib" -f %M "$@" 2>/dev/null |
    tee >(tail -c 200 | tail -1 >"$work/last") | wc -c)
  sleep 0.1
  printf '%-40s peak %8s KiB  output %s bytes  (%s)\n' "$label" "$(tail -1 "$work/kib")" \
    "$bytes" "$(head -c 60 "$work/last")"
}

"$peak" inputs "$work"
measure "dump flags (185 B, 9.9 M items)" "$bin" dump --payloads "$work/flags.bufr"
measure "dump texts (38 KB, 255-char texts)" "$bin" dump --payloads "$work/texts.bufr"
f=$work/flags.bufr
measure "dump flags four times" "$bin" dump --payloads "$f,$f,$f,$f"
# The peer runs in the same process and holds its script (N packets): its
# bytes count in the peak too (2.6 MB and 440 MB here).
measure "subscribe 200,000 13-byte PUBLISH" "$peak" subscribe 200000 0 60 "$work/small"
measure "subscribe 60 PUBLISH with a 7 MiB id" "$peak" subscribe 60 7340032 90 "$work/long"
