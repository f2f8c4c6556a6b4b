"""Writes references for sampling between two time steps of a source: for each
(file, parameter) with two steps or more among the grids make_sources.py read
with xarray and ecCodes (manifest.json, in the layout's order and the
library's units), points at random times between two consecutive steps and
xarray's linear interp in (time, lat, lon) of those two grids. The axes come
from the files themselves (CF coordinates, GRIB distinct latitudes and
longitudes). Writes steps.json beside the manifest.

Usage: steps_reference.py OUTDIR   (after make_sources.py OUTDIR)
"""
import json
import os
import sys
from collections import defaultdict

import numpy as np
import xarray as xr
import eccodes as ec

OUT = sys.argv[1]
rng = np.random.default_rng(2104)
manifest = json.load(open(os.path.join(OUT, "manifest.json")))


def axes(path):
    """Latitudes north to south and longitudes west to east, as the layout's rows and columns run."""
    if path.endswith(".grib1") or path.endswith(".grib2") or "pgrb2" in path:
        with open(path, "rb") as f:
            h = ec.codes_grib_new_from_file(f)
            lat = np.asarray(ec.codes_get_array(h, "distinctLatitudes"), dtype=np.float64)
            lon = np.asarray(ec.codes_get_array(h, "distinctLongitudes"), dtype=np.float64)
            ec.codes_release(h)
    else:
        d = xr.open_zarr(path, decode_times=False) if path.endswith(".zarr") else xr.open_dataset(path, decode_times=False)
        lat = next(d[n].values for n in ("latitude", "lat") if n in d.variables).astype(np.float64)
        lon = next(d[n].values for n in ("longitude", "lon") if n in d.variables).astype(np.float64)
    return np.sort(lat)[::-1], np.sort(lon)


by_parm = defaultdict(list)
for g in manifest["grids"]:
    by_parm[(g["path"], g["parameter"])].append(g)

cases = []
for (path, parm), grids in sorted(by_parm.items()):
    grids.sort(key=lambda g: g["step"])
    if len(grids) < 2:
        continue
    lat, lon = axes(path)
    # The last pair of consecutive steps (the first pair for two steps).
    a, b = grids[-2], grids[-1]
    vals = [np.fromfile(os.path.join(OUT, g["ref"]), dtype="<f4").reshape(g["rows"], g["cols"]) for g in (a, b)]
    if vals[0].shape != (lat.size, lon.size):
        raise RuntimeError("%s: axes of %s do not fit its grid %s" % (path, (lat.size, lon.size), vals[0].shape))
    da = xr.DataArray(np.stack(vals).astype(np.float64), dims=("time", "lat", "lon"),
                      coords={"time": np.array([a["valid_time"], b["valid_time"]], dtype=np.float64),
                              "lat": lat, "lon": lon})
    n = 150
    plat = rng.uniform(max(lat[-1], -85.0), min(lat[0], 85.0), n).astype(np.float32).astype(np.float64)
    plon = rng.uniform(lon[0] + 0.5, lon[-1] - 0.5, n).astype(np.float32).astype(np.float64)
    # Times in whole milliseconds, the steps' own instants among them.
    span_ms = (b["valid_time"] - a["valid_time"]) * 1000
    ms = rng.integers(0, span_ms + 1, n)
    ms[:3] = [0, span_ms, span_ms // 2]
    t = a["valid_time"] + ms / 1000.0
    want = da.interp(time=xr.DataArray(t, dims="p"), lat=xr.DataArray(plat, dims="p"),
                     lon=xr.DataArray(plon, dims="p"), method="linear").values
    keep = ~np.isnan(want)
    cases.append({"path": path, "parameter": parm, "step1": a["step"], "step2": b["step"],
                  "t1": a["valid_time"], "t2": b["valid_time"], "tol": max(a["tol"] or 0, b["tol"] or 0),
                  "lat": plat[keep].tolist(), "lon": plon[keep].tolist(), "time": t[keep].tolist(),
                  "expected": want[keep].tolist()})

with open(os.path.join(OUT, "steps.json"), "w") as f:
    json.dump({"cases": cases}, f)
print("%d cases" % len(cases))
