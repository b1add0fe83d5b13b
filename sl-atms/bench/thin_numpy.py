#!/usr/bin/env python3
"""The side-by-side reference for bench_atms_thin: the same grid computed
with numpy as a user would, from a decoded directory.

Usage: thin_numpy.py DECODED_DIR OUTPUT_DIR LATITUDES_FILE NLON ORIGIN_UNIX_S BIN_S [MAX_ZENITH]
"""
import json
import os
import sys

import numpy as np


def main():
    dec, out, lat_file, nlon, origin, bin_s = sys.argv[1:7]
    max_zenith = float(sys.argv[7]) if len(sys.argv) > 7 else 90.0
    nlon, origin, bin_s = int(nlon), float(origin), float(bin_s)
    meta = json.load(open(os.path.join(dec, "metadata.json")))
    scans = meta["scan_count"]
    rd = lambda name, dt: np.fromfile(os.path.join(dec, name), dtype=dt)
    bt = rd("brightness_temperature_k.f4", "<f4").reshape(scans * 96, 22).astype(np.float64)
    lat = rd("latitude_deg.f4", "<f4").astype(np.float64)
    lon = rd("longitude_deg.f4", "<f4").astype(np.float64)
    zen = rd("satellite_zenith_deg.f4", "<f4").astype(np.float64)
    azi = rd("satellite_azimuth_deg.f4", "<f4").astype(np.float64)
    sol = rd("solar_zenith_deg.f4", "<f4").astype(np.float64)
    t = rd("beam_time_unix_s.f8", "<f8")
    rings = np.array([float(l) for l in open(lat_file) if l.strip() and not l.strip().startswith("#")])

    ok = (np.abs(lat) <= 90) & np.isfinite(lon) & np.isfinite(zen) & np.isfinite(t)
    placed = ok & ~(zen > max_zenith)
    idx = np.nonzero(placed)[0]
    tbin = np.clip(np.nan_to_num(np.floor((t[idx] - origin) / bin_s), nan=0.0), -2**31, 2**31 - 1).astype(np.int64)
    rising = rings[1] > rings[0]
    r = rings if rising else -rings
    x = lat[idx] if rising else -lat[idx]
    lo = np.searchsorted(r, x, side="left")
    lo_c = np.clip(lo, 1, len(r) - 1)
    ring = np.where(np.abs(x - r[lo_c - 1]) > np.abs(r[lo_c] - x), lo_c, lo_c - 1)
    ring = np.where(lo == 0, 0, np.where(lo == len(r), len(r) - 1, ring))
    m = np.fmod(lon[idx], 360.0)
    m = np.where(m < 0, m + 360.0, m)
    q = np.floor(m / (360.0 / nlon) + 0.5).astype(np.int64) % nlon
    key = (tbin << 42) + (ring.astype(np.int64) << 21) + q
    keys, inverse = np.unique(key, return_inverse=True)
    n = len(keys)
    add = lambda v: np.bincount(inverse, weights=v, minlength=n)
    count = np.bincount(inverse, minlength=n)
    b = bt[idx]
    fin = np.isfinite(b)
    bz = np.where(fin, b, 0.0)
    tb_n = np.stack([np.bincount(inverse, weights=fin[:, c].astype(np.float64), minlength=n) for c in range(22)], 1)
    tb_sum = np.stack([add(bz[:, c]) for c in range(22)], 1)
    tb_sq = np.stack([add(bz[:, c] ** 2) for c in range(22)], 1)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = tb_sum / tb_n
        std = np.sqrt(np.maximum(tb_sq / tb_n - mean ** 2, 0.0))
    lam = np.radians(lon[idx])
    lon_mean = np.fmod(np.degrees(np.arctan2(add(np.sin(lam)), add(np.cos(lam)))), 360.0)
    lon_mean = np.where(lon_mean < 0, lon_mean + 360.0, lon_mean)
    af = np.isfinite(azi[idx])
    alpha = np.radians(np.where(af, azi[idx], 0.0))
    cs, sn = add(np.where(af, np.cos(alpha), 0.0)), add(np.where(af, np.sin(alpha), 0.0))
    az_mean = np.fmod(np.degrees(np.arctan2(sn, cs)), 360.0)
    az_mean = np.where(az_mean < 0, az_mean + 360.0, az_mean)
    az_mean = np.where((cs == 0) & (sn == 0), np.nan, az_mean)
    scan_angle = np.abs((idx % 96 - 47.5) * 1.11)
    os.makedirs(out, exist_ok=True)
    cols = {
        "cell_bin.i4": (keys >> 42).astype("<i4"), "cell_j.i4": ((keys >> 21) & (2**21 - 1)).astype("<i4"),
        "cell_i.i4": (keys & (2**21 - 1)).astype("<i4"), "count.i4": count.astype("<i4"),
        "tb_mean_k.f4": mean.astype("<f4"), "tb_std_k.f4": std.astype("<f4"), "tb_count.i4": tb_n.astype("<i4"),
        "lat_mean_deg.f4": (add(lat[idx]) / count).astype("<f4"), "lon_mean_deg.f4": lon_mean.astype("<f4"),
        "zenith_mean_deg.f4": (add(zen[idx]) / count).astype("<f4"), "azimuth_mean_deg.f4": az_mean.astype("<f4"),
        "solar_zenith_mean_deg.f4": (add(np.where(np.isfinite(sol[idx]), sol[idx], 0.0)) / count).astype("<f4"),
        "scan_angle_abs_mean_deg.f4": (add(scan_angle) / count).astype("<f4"),
        "time_mean_unix_s.f8": (add(t[idx]) / count).astype("<f8"),
    }
    for name, values in cols.items():
        values.tofile(os.path.join(out, name))
    print(json.dumps({"cell_count": int(n), "beams_placed": int(len(idx))}))


if __name__ == "__main__":
    main()
