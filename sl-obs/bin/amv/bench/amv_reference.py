#!/usr/bin/env python3
"""A user's script for the same job, the reference beside bench_amv: read the
eight variables of each DMW granule, apply the reader's and the table's
screens, and write u and v rows to CSV (no thinning).

    build/sl-obs/bin/amv/bench_amv --write-granules=/tmp/g
    time python3 amv_reference.py /tmp/g/*.nc > /tmp/rows.csv
"""
import sys

import netCDF4
import numpy as np

NAMES = ["lat", "lon", "pressure", "wind_speed", "wind_direction", "time",
         "local_zenith_angle", "DQF"]


def main(paths):
    out = sys.stdout
    out.write("station_id,latitude_deg,longitude_deg,level_pa,valid_time,variable,value\n")
    for path in paths:
        with netCDF4.Dataset(path) as ds:
            ds.set_auto_mask(False)
            v = {name: np.asarray(ds.variables[name][:], dtype=np.float64) for name in NAMES}
        ok = np.isfinite(v["DQF"]) & (np.rint(v["DQF"]) == 0)
        for name in ("lat", "lon", "pressure", "wind_speed", "wind_direction", "time"):
            ok &= np.isfinite(v[name]) & (np.abs(v[name] + 999) >= 1e-6)
        ok &= (np.abs(v["lat"]) <= 90) & (v["pressure"] > 0) & (v["wind_speed"] >= 0)
        ok &= (v["time"] >= 0) & (v["time"] <= 4e9)
        zen = v["local_zenith_angle"]
        ok &= ~(np.isfinite(zen) & (zen > 68))
        ok &= (v["pressure"] >= 100) & (v["pressure"] <= 1050)
        ok &= (v["wind_speed"] <= 150) & (v["wind_direction"] >= 0) & (v["wind_direction"] <= 360)
        d = np.radians(v["wind_direction"][ok])
        u = -v["wind_speed"][ok] * np.sin(d)
        w = -v["wind_speed"][ok] * np.cos(d)
        times = (np.datetime64("2000-01-01T12:00:00") +
                 (v["time"][ok] * 1e9).astype("timedelta64[ns]")).astype("datetime64[s]")
        lat, lon, level = v["lat"][ok], v["lon"][ok], v["pressure"][ok] * 100
        for i in range(len(u)):
            t = str(times[i]) + "Z"
            out.write(f"G16-C14,{lat[i]:.5f},{lon[i]:.5f},{level[i]:.1f},{t},wind_u_m_s,{u[i]!r}\n")
            out.write(f"G16-C14,{lat[i]:.5f},{lon[i]:.5f},{level[i]:.1f},{t},wind_v_m_s,{w[i]!r}\n")


if __name__ == "__main__":
    main(sys.argv[1:])
