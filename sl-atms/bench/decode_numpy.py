#!/usr/bin/python3
"""The side-by-side reference for sl_atms decode: the same pairs decoded as
a user would with h5py and numpy, into one .npy file per array and a small
JSON record.

    decode_numpy.py PAIRS_FILE OUTPUT_DIR

(Debian's python3, which has python3-h5py and python3-numpy.)

Every pair's two files are hashed, its datasets read, the counts scaled by
their factors (fills as NaN), the angle fills and the non-positive beam
times made NaN, and the arrays of all pairs joined in pair order and saved
with numpy.save.
"""
import hashlib
import json
import os
import sys

import h5py
import numpy as np

SDR = "All_Data/ATMS-SDR_All"
GEO = "All_Data/ATMS-SDR-GEO_All"
ANGLES = ["Latitude", "Longitude", "SatelliteZenithAngle", "SatelliteAzimuthAngle",
          "SolarZenithAngle"]
NAMES = ["latitude_deg", "longitude_deg", "satellite_zenith_deg", "satellite_azimuth_deg",
         "solar_zenith_deg"]
IET_EPOCH_OFFSET_S = 378691200.0
TAI_MINUS_UTC_S = 37.0


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def kelvin(counts, factors):
    scans = counts.shape[0]
    pairs = factors.reshape(-1, 2)
    block = scans // len(pairs)
    gain = np.repeat(pairs[:, 0], block)[:, None, None]
    offset = np.repeat(pairs[:, 1], block)[:, None, None]
    fills = counts < 0 if counts.dtype.kind == "i" else counts >= 65528
    out = (counts.astype(np.float32) * gain).astype(np.float32) + offset
    out[fills] = np.nan
    return out.astype(np.float32)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    pairs_file, out = sys.argv[1:3]
    pairs = [line.rstrip("\r\n").split("\t") for line in open(pairs_file) if line.strip()]
    joined = {name: [] for name in ["brightness_temperature_k", *NAMES, "beam_time_unix_s"]}
    granules = []
    for sdr_path, geo_path in pairs:
        with h5py.File(sdr_path, "r") as sdr, h5py.File(geo_path, "r") as geo:
            counts = sdr[SDR]["BrightnessTemperature"][()]
            factors = sdr[SDR]["BrightnessTemperatureFactors"][()].astype(np.float32)
            joined["brightness_temperature_k"].append(kelvin(counts, factors))
            for dataset, name in zip(ANGLES, NAMES):
                values = geo[GEO][dataset][()].astype(np.float32)
                values[~np.isfinite(values) | (values <= -999.0)] = np.nan
                joined[name].append(values)
            beam = geo[GEO]["BeamTime"][()].astype(np.int64)
            seconds = beam.astype(np.float64) * 1e-6 - IET_EPOCH_OFFSET_S - TAI_MINUS_UTC_S
            seconds[beam <= 0] = np.nan
            joined["beam_time_unix_s"].append(seconds)
        granules.append({"sdr": sdr_path, "geo": geo_path, "sdr_sha256": digest(sdr_path),
                         "geo_sha256": digest(geo_path), "scan_count": int(counts.shape[0])})
    os.makedirs(out, exist_ok=True)
    index = np.concatenate([np.full(g["scan_count"], i, dtype=np.int32)
                            for i, g in enumerate(granules)])
    np.save(os.path.join(out, "granule_index.npy"), index)
    for name, parts in joined.items():
        np.save(os.path.join(out, name + ".npy"), np.concatenate(parts))
    with open(os.path.join(out, "metadata.json"), "w") as f:
        json.dump({"scan_count": int(index.size), "granules": granules}, f, indent=2)


if __name__ == "__main__":
    main()
