#!/usr/bin/env bash
# The side-by-side reference for bench_atms_decode: what a user would run
# to pull the same eight datasets of every pair out as little-endian binary,
# one h5dump per dataset. Usage: h5dump_pairs.sh PAIRS_FILE OUTPUT_DIR
set -euo pipefail
pairs=$1 out=$2
mkdir -p "$out"
sdr=/All_Data/ATMS-SDR_All geo=/All_Data/ATMS-SDR-GEO_All
i=0
while IFS=$'\t' read -r s g; do
  for d in BrightnessTemperature BrightnessTemperatureFactors; do
    h5dump -b LE -d "$sdr/$d" -o "$out/$i.$d.bin" "$s" >/dev/null
  done
  for d in Latitude Longitude SatelliteZenithAngle SatelliteAzimuthAngle SolarZenithAngle BeamTime; do
    h5dump -b LE -d "$geo/$d" -o "$out/$i.$d.bin" "$g" >/dev/null
  done
  i=$((i + 1))
done <"$pairs"
