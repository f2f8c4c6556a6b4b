"""Writes small source files shaped like the products read directly (ERA5
netCDF of the new and the old form, MERRA-2 instantaneous and time-averaged
collections, Zarr stores compressed and not, GFS-like and ECMWF open data-like
GRIB2) into a folder, with the grids xarray and ecCodes read from them in the
layout's order (rows north to south, columns west to east, the library's units,
NaN where missing) as raw float32 files, and a manifest.json telling the test
what each file must give.

Usage: make_sources.py OUTDIR
"""
import json
import os
import sys

import numpy as np
import xarray as xr
import eccodes as ec
import numcodecs

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
rng = np.random.default_rng(21)
manifest = {"files": [], "grids": []}

# The layout's valid ranges: values outside count as missing.
RANGES = {0: (-40, 40), 1: (-40, 40), 2: (850, 1084), 3: (0, 200), 4: (80, 600), 5: (0, 100)}
DU_KG = 2.1415e-5


def layout(values, lat, lon, parm):
    """A 2-D grid in the layout's order and the parameter's range check."""
    v = np.asarray(values, dtype=np.float64)
    rows = np.argsort(-np.asarray(lat), kind="stable")
    cols = np.argsort(np.asarray(lon), kind="stable")
    v = v[rows][:, cols]
    f = v.astype(np.float32)
    lo, hi = RANGES[parm]
    f[~((f >= lo) & (f <= hi))] = np.nan
    return f


def add_grid(path, parm, step, grid, valid_time, tier="unknown", lead=0, ulps=0, tol=None):
    name = "%s.p%d.s%d.f32" % (os.path.basename(path), parm, step)
    grid.astype("<f4").tofile(os.path.join(OUT, name))
    manifest["grids"].append({"path": path, "parameter": parm, "step": step, "ref": name,
                              "rows": int(grid.shape[0]), "cols": int(grid.shape[1]),
                              "valid_time": int(valid_time), "tier": tier, "lead": int(lead),
                              "ulps": ulps, "tol": tol})


def magnus(t_c):
    """Saturation vapour pressure over water (hPa), Alduchov and Eskridge (1996)."""
    return 6.1094 * np.exp(17.625 * t_c / (t_c + 243.04))


def unpacked(path, name, **isel):
    """A variable's values unpacked in double precision, as CF's double
    scale_factor and add_offset give them (xarray itself unpacks int16 into
    float32), NaN at the fill value."""
    d = xr.open_dataset(path, decode_times=False, mask_and_scale=False)
    v = d[name].isel(**isel)
    raw = v.values.astype(np.float64)
    out = raw * float(v.attrs.get("scale_factor", 1.0)) + float(v.attrs.get("add_offset", 0.0))
    if "_FillValue" in v.attrs:
        out[raw == float(v.attrs["_FillValue"])] = np.nan
    out[np.isnan(raw)] = np.nan
    return out


def field(shape, lo, hi):
    return rng.uniform(lo, hi, size=shape)


lat_ns = np.arange(90, -90.1, -10.0)      # 19 rows, north first
lon_360 = np.arange(0, 360, 10.0)         # 36 columns, 0..350
lat_sn = np.arange(-90, 90.1, 10.0)       # south first
lon_180 = np.arange(-180, 180, 10.0)      # -180..170
lon_closed = np.arange(-180, 180.1, 10.0) # -180..180 with the closing column

# ---- ERA5, new form: valid_time, expver along it, packed msl and tco3 --------
nt = 3
times = np.array(["2024-03-01T00", "2024-03-01T01", "2024-03-01T02"], dtype="datetime64[s]")
secs = times.astype("int64")
shape = (nt, lat_ns.size, lon_360.size)
u10 = field(shape, -15, 15).astype(np.float32)
u10[1, 3, 4] = np.nan  # a missing corner
v10 = field(shape, -15, 15).astype(np.float32)
msl = field(shape, 96000, 104000)
sp = field(shape, 70000, 103000)
tcwv = field(shape, 1, 60).astype(np.float32)
tco3 = field(shape, 0.005, 0.009)  # kg m-2, about 230 to 420 DU
t2m = field(shape, 250, 305).astype(np.float32)
d2m = (t2m - field(shape, 0, 15)).astype(np.float32)
ds = xr.Dataset(
    {
        "u10": (("valid_time", "latitude", "longitude"), u10, {"units": "m s**-1", "long_name": "10 metre U wind component"}),
        "v10": (("valid_time", "latitude", "longitude"), v10, {"units": "m s**-1"}),
        "msl": (("valid_time", "latitude", "longitude"), msl, {"units": "Pa", "standard_name": "air_pressure_at_mean_sea_level"}),
        "sp": (("valid_time", "latitude", "longitude"), sp, {"units": "Pa", "standard_name": "surface_air_pressure"}),
        "tcwv": (("valid_time", "latitude", "longitude"), tcwv, {"units": "kg m**-2"}),
        "tco3": (("valid_time", "latitude", "longitude"), tco3, {"units": "kg m**-2"}),
        "t2m": (("valid_time", "latitude", "longitude"), t2m, {"units": "K"}),
        "d2m": (("valid_time", "latitude", "longitude"), d2m, {"units": "K"}),
        "expver": (("valid_time",), np.array(["0001", "0001", "0005"], dtype=object)),
    },
    coords={"valid_time": ("valid_time", secs, {"units": "seconds since 1970-01-01", "calendar": "proleptic_gregorian",
                                                  "standard_name": "time"}),
            "latitude": ("latitude", lat_ns, {"units": "degrees_north"}),
            "longitude": ("longitude", lon_360, {"units": "degrees_east"})},
    attrs={"GRIB_centre": "ecmf", "institution": "European Centre for Medium-Range Weather Forecasts"},
)
era5_new = os.path.join(OUT, "era5_new.nc")
enc = {"msl": {"dtype": "int16", "scale_factor": 0.25, "add_offset": 100000.0, "_FillValue": -32767},
       "tco3": {"dtype": "int16", "scale_factor": 1.5e-7, "add_offset": 0.007, "_FillValue": -32767},
       "valid_time": {"dtype": "int64"}}
ds.to_netcdf(era5_new, format="NETCDF4", encoding=enc)
manifest["files"].append({"path": era5_new, "form": "netCDF", "product": "ERA5", "pressure": "sea level",
                          "steps": nt, "unavailable": []})
back = xr.open_dataset(era5_new, decode_times=False)
tiers = ["final", "final", "provisional"]
conv = {0: ("u10", 1.0), 1: ("v10", 1.0), 2: ("msl", 0.01), 3: ("tcwv", 1.0), 4: ("tco3", None)}
for parm, (name, factor) in conv.items():
    for t in range(nt):
        x = unpacked(era5_new, name, valid_time=t)
        x = x / DU_KG if factor is None else x * factor
        add_grid(era5_new, parm, t, layout(x, lat_ns, lon_360, parm), secs[t], tiers[t],
                 ulps=0 if factor == 1.0 else 1)
# Relative humidity derived from t2m and d2m: 100 e_s(Td) / e_s(T), at most 100.
for t in range(nt):
    tc = unpacked(era5_new, "t2m", valid_time=t) - 273.15
    dc = unpacked(era5_new, "d2m", valid_time=t) - 273.15
    rh = np.clip(100.0 * magnus(dc) / magnus(tc), 0, 100)
    add_grid(era5_new, 5, t, layout(rh, lat_ns, lon_360, 5), secs[t], tiers[t], tol=1e-3)

# The same file with surface pressure chosen.
manifest["files"].append({"path": era5_new, "form": "netCDF", "product": "ERA5", "pressure": "surface",
                          "choose": "surface", "steps": nt, "unavailable": []})

# ---- ERA5, older form: an expver dimension, netCDF-3 ------------------------
shape = (2, 2, lat_ns.size, lon_360.size)
u_old = np.full(shape, np.nan)
u_old[0, 0] = field(shape[2:], -10, 10)  # step 0 final
u_old[1, 1] = field(shape[2:], -10, 10)  # step 1 provisional (ERA5T)
old = xr.Dataset(
    {"u10": (("time", "expver", "latitude", "longitude"), u_old, {"units": "m s**-1"})},
    coords={"time": ("time", np.array([1087032, 1087033], dtype=np.int32),
                     {"units": "hours since 1900-01-01 00:00:00.0", "calendar": "gregorian"}),
            "expver": ("expver", np.array([1, 5], dtype=np.int32)),
            "latitude": ("latitude", lat_ns.astype(np.float32), {"units": "degrees_north"}),
            "longitude": ("longitude", lon_360.astype(np.float32), {"units": "degrees_east"})})
era5_old = os.path.join(OUT, "era5_old.nc")
old.to_netcdf(era5_old, format="NETCDF3_64BIT",
              encoding={"u10": {"dtype": "int16", "scale_factor": 0.001, "add_offset": 0.0, "_FillValue": -32767}})
manifest["files"].append({"path": era5_old, "form": "netCDF", "product": "ERA5", "steps": 2,
                          "unavailable": [1, 2, 3, 4, 5]})
back = xr.open_dataset(era5_old, decode_times=False)
for t, e, tier in ((0, 0, "final"), (1, 1, "provisional")):
    x = unpacked(era5_old, "u10", time=t, expver=e)
    add_grid(era5_old, 0, t, layout(x, lat_ns, lon_360, 0), (1087032 + t) * 3600 - 2208988800, tier)

# ---- MERRA-2: inst1_2d_asm-like and tavg1_2d_slv-like -----------------------
def merra(path, minutes, since, lon, collection):
    shape = (len(minutes), lat_sn.size, lon.size)
    vals = {
        "U10M": field(shape, -12, 12), "V10M": field(shape, -12, 12), "SLP": field(shape, 97000, 103500),
        "PS": field(shape, 65000, 103000), "TQV": field(shape, 0.5, 55), "TO3": field(shape, 220, 450),
        "QV2M": field(shape, 0.001, 0.018), "T2M": field(shape, 255, 305),
    }
    units = {"U10M": "m s-1", "V10M": "m s-1", "SLP": "Pa", "PS": "Pa", "TQV": "kg m-2", "TO3": "Dobsons",
             "QV2M": "kg kg-1", "T2M": "K"}
    vals["TQV"][0, 5, 6] = 1e15  # the collections' fill value
    data = {k: (("time", "lat", "lon"), v.astype(np.float32), {"units": units[k]}) for k, v in vals.items()}
    d = xr.Dataset(data, coords={
        "time": ("time", np.array(minutes, dtype=np.int32), {"units": "minutes since " + since, "calendar": "standard"}),
        "lat": ("lat", lat_sn, {"units": "degrees_north"}), "lon": ("lon", lon, {"units": "degrees_east"})},
        attrs={"Title": "MERRA2 " + collection, "ShortName": collection})
    d.to_netcdf(path, format="NETCDF4", encoding={k: {"_FillValue": None} for k in ("time", "lat", "lon")} |
                {k: {"_FillValue": np.float32(1e15), "missing_value": np.float32(1e15)} for k in vals})
    manifest["files"].append({"path": path, "form": "netCDF", "product": "MERRA-2", "pressure": "sea level",
                              "steps": len(minutes), "unavailable": []})
    back = xr.open_dataset(path, decode_times=False)
    y, m, dd = (int(x) for x in since[:10].split("-"))
    base = int(np.datetime64(since.replace(" ", "T"), "s").astype("int64"))
    for parm, (name, factor) in {0: ("U10M", 1.0), 1: ("V10M", 1.0), 2: ("SLP", 0.01), 3: ("TQV", 1.0),
                                 4: ("TO3", 1.0)}.items():
        for t in range(len(minutes)):
            x = back[name].isel(time=t).values.astype(np.float64) * factor
            add_grid(path, parm, t, layout(x, lat_sn, lon, parm), base + minutes[t] * 60,
                     ulps=0 if factor == 1.0 else 1)
    # Relative humidity from QV2M, T2M and PS: e = q p / (0.622 + 0.378 q).
    for t in range(len(minutes)):
        q = unpacked(path, "QV2M", time=t)
        e = q * unpacked(path, "PS", time=t) / 100.0 / (0.622 + 0.378 * q)
        rh = np.clip(100.0 * e / magnus(unpacked(path, "T2M", time=t) - 273.15), 0, 100)
        add_grid(path, 5, t, layout(rh, lat_sn, lon, 5), base + minutes[t] * 60, tol=1e-3)


merra(os.path.join(OUT, "merra2_inst1_2d_asm.nc4"), [0, 60, 120], "2020-01-01 00:00:00", lon_180, "M2I1NXASM")
# Time-averaged: stamped at the middle of each hour, as the collection is.
merra(os.path.join(OUT, "merra2_tavg1_2d_slv.nc4"), [0, 60], "2020-01-01 00:30:00", lon_closed, "M2T1NXSLV")

# ---- Zarr stores: Blosc, zlib, raw, and a codec that is not decoded ---------
zt = np.array([0, 6], dtype=np.int64)
zshape = (2, lat_ns.size, lon_360.size)
zu = field(zshape, -20, 20).astype(np.float32)
zu[1, 0, 0] = np.nan
zp = field(zshape, 95000, 104000).astype(np.float32)
zds = xr.Dataset({"u10": (("time", "latitude", "longitude"), zu, {"units": "m s-1", "standard_name": "eastward_wind"}),
                  "msl": (("time", "latitude", "longitude"), zp, {"units": "Pa"})},
                 coords={"time": ("time", zt, {"units": "hours since 2023-07-01", "calendar": "proleptic_gregorian"}),
                         "latitude": ("latitude", lat_ns, {"units": "degrees_north"}),
                         "longitude": ("longitude", lon_360, {"units": "degrees_east"})})
chunks = {"time": 1, "latitude": 8, "longitude": 16}
for tag, comp in (("blosc", numcodecs.Blosc(cname="lz4", clevel=5, shuffle=1)), ("zlib", numcodecs.Zlib(level=4)),
                  ("raw", None)):
    path = os.path.join(OUT, "era5_%s.zarr" % tag)
    e = {k: {"compressor": comp} for k in zds.variables}
    for k in ("u10", "msl"):
        e[k]["chunks"] = (1, 8, 16)
    zds.to_zarr(path, mode="w", encoding=e, consolidated=True)
    manifest["files"].append({"path": path, "form": "Zarr", "product": "ERA5", "pressure": "sea level", "steps": 2,
                              "unavailable": [1, 3, 4, 5]})
    back = xr.open_zarr(path, decode_times=False)
    for t in range(2):
        add_grid(path, 0, t, layout(back["u10"].isel(time=t).values.astype(np.float64), lat_ns, lon_360, 0),
                 1688169600 + int(zt[t]) * 3600)
        add_grid(path, 2, t, layout(back["msl"].isel(time=t).values.astype(np.float64) * 0.01, lat_ns, lon_360, 2),
                 1688169600 + int(zt[t]) * 3600, ulps=1)
path = os.path.join(OUT, "era5_zstd.zarr")
e = {k: {"compressor": numcodecs.Blosc()} for k in zds.variables}
e["u10"] = {"compressor": numcodecs.Zstd(level=3)}
zds.to_zarr(path, mode="w", encoding=e, consolidated=True)
manifest["files"].append({"path": path, "form": "Zarr", "product": "ERA5", "pressure": "sea level", "steps": 2,
                          "unavailable": [0, 1, 3, 4, 5], "reasons": {"0": "compressed with 'zstd'"}})

# ---- Wrong shapes: a field on levels, a field with its axes swapped -------------
shp = xr.Dataset(
    {"u10": (("time", "level", "latitude", "longitude"), field((1, 2, 19, 36), -5, 5), {"units": "m s-1"}),
     "v10": (("time", "longitude", "latitude"), field((1, 36, 19), -5, 5), {"units": "m s-1"}),
     "msl": (("time", "latitude", "longitude"), field((1, 19, 36), 98000, 102000), {"units": "Pa"})},
    coords={"time": ("time", np.array([0]), {"units": "hours since 2024-01-01"}),
            "level": ("level", np.array([850.0, 500.0])),
            "latitude": ("latitude", lat_ns, {"units": "degrees_north"}),
            "longitude": ("longitude", lon_360, {"units": "degrees_east"})})
shapes = os.path.join(OUT, "cf_shapes.nc")
shp.to_netcdf(shapes)
manifest["files"].append({"path": shapes, "form": "netCDF", "product": "ERA5", "pressure": "sea level", "steps": 1,
                          "unavailable": [0, 1, 3, 4, 5],
                          "reasons": {"0": "has an axis level of 2 values", "1": "in that order"}})

# ---- GRIB2: GFS-like and ECMWF open data-like --------------------------------
def grib_message(f, centre, keys, lat0, lat1, lon0, lon1, nj, ni, date, hour, step, values, bitmap=False,
                 sample="regular_ll_sfc_grib2"):
    h = ec.codes_grib_new_from_samples(sample)
    ec.codes_set(h, "centre", centre)
    ec.codes_set_long(h, "Ni", ni)
    ec.codes_set_long(h, "Nj", nj)
    ec.codes_set(h, "latitudeOfFirstGridPointInDegrees", lat0)
    ec.codes_set(h, "latitudeOfLastGridPointInDegrees", lat1)
    ec.codes_set(h, "longitudeOfFirstGridPointInDegrees", lon0)
    ec.codes_set(h, "longitudeOfLastGridPointInDegrees", lon1)
    ec.codes_set(h, "iDirectionIncrementInDegrees", abs(lon1 - lon0) / (ni - 1))
    ec.codes_set(h, "jDirectionIncrementInDegrees", abs(lat1 - lat0) / (nj - 1))
    ec.codes_set(h, "jScansPositively", 1 if lat1 > lat0 else 0)
    ec.codes_set(h, "dataDate", date)
    ec.codes_set(h, "dataTime", hour * 100)
    for k, v in keys:
        ec.codes_set(h, k, v)
    ec.codes_set(h, "stepRange", str(step))
    ec.codes_set(h, "bitsPerValue", 24)
    if bitmap:
        ec.codes_set(h, "bitmapPresent", 1)
        ec.codes_set(h, "missingValue", 9999)
    ec.codes_set_values(h, values.ravel())
    ec.codes_write(h, f)
    ec.codes_release(h)


GFS_KEYS = {
    0: [("discipline", 0), ("parameterCategory", 2), ("parameterNumber", 2), ("typeOfFirstFixedSurface", 103),
        ("scaleFactorOfFirstFixedSurface", 0), ("scaledValueOfFirstFixedSurface", 10)],
    1: [("discipline", 0), ("parameterCategory", 2), ("parameterNumber", 3), ("typeOfFirstFixedSurface", 103),
        ("scaleFactorOfFirstFixedSurface", 0), ("scaledValueOfFirstFixedSurface", 10)],
    2: [("discipline", 0), ("parameterCategory", 3), ("parameterNumber", 1), ("typeOfFirstFixedSurface", 101)],
    "sp": [("discipline", 0), ("parameterCategory", 3), ("parameterNumber", 0), ("typeOfFirstFixedSurface", 1)],
    3: [("discipline", 0), ("parameterCategory", 1), ("parameterNumber", 3), ("typeOfFirstFixedSurface", 200)],
    4: [("discipline", 0), ("parameterCategory", 14), ("parameterNumber", 0), ("typeOfFirstFixedSurface", 200)],
    5: [("discipline", 0), ("parameterCategory", 1), ("parameterNumber", 1), ("typeOfFirstFixedSurface", 103),
        ("scaleFactorOfFirstFixedSurface", 0), ("scaledValueOfFirstFixedSurface", 2)],
}
GFS_RANGE = {0: (-20, 20), 1: (-20, 20), 2: (97000, 104000), "sp": (60000, 103000), 3: (0, 70), 4: (220, 480),
             5: (5, 100)}
gfs = os.path.join(OUT, "gfs.t00z.pgrb2.0p25.f000")
steps = [0, 3]
with open(gfs, "wb") as f:
    for step in steps:
        for key in (0, 1, 2, "sp", 3, 4, 5):
            lo, hi = GFS_RANGE[key]
            v = field((lat_ns.size, lon_360.size), lo, hi)
            bitmap = key == 3 and step == 3
            if bitmap:
                v[2, 2] = 9999
            grib_message(f, "kwbc", GFS_KEYS[key], 90.0, -90.0, 0.0, 350.0, lat_ns.size, lon_360.size, 20240105, 0,
                         step, v, bitmap)
manifest["files"].append({"path": gfs, "form": "GRIB", "product": "GFS", "pressure": "sea level", "steps": 2,
                          "unavailable": []})


def grib_refs(path, want):
    """want: {(shortName, parm): factor}; the grids ecCodes reads, in layout order."""
    counters = {}
    with open(path, "rb") as f:
        while True:
            h = ec.codes_grib_new_from_file(f)
            if h is None:
                break
            sn = ec.codes_get(h, "shortName")
            for (name, parm), factor in want.items():
                if name != sn:
                    continue
                ni, nj = ec.codes_get(h, "Ni"), ec.codes_get(h, "Nj")
                vals = ec.codes_get_values(h).astype(np.float64)
                if ec.codes_get(h, "bitmapPresent"):
                    vals[vals == ec.codes_get(h, "missingValue")] = np.nan
                lats = ec.codes_get_array(h, "distinctLatitudes")
                lons = ec.codes_get_array(h, "distinctLongitudes")
                if ec.codes_get(h, "jScansPositively"):
                    lats = np.sort(lats)
                else:
                    lats = np.sort(lats)[::-1]
                grid = vals.reshape(nj, ni) * factor
                valid = int(np.datetime64("%04d-%02d-%02dT%02d:%02d" % (
                    ec.codes_get(h, "validityDate") // 10000, ec.codes_get(h, "validityDate") // 100 % 100,
                    ec.codes_get(h, "validityDate") % 100, ec.codes_get(h, "validityTime") // 100,
                    ec.codes_get(h, "validityTime") % 100), "s").astype("int64"))
                lead = int(ec.codes_get(h, "step")) * 3600
                k = counters.get(parm, 0)
                counters[parm] = k + 1
                add_grid(path, parm, k, layout(grid, lats, lons, parm), valid, lead=lead,
                         ulps=0 if factor == 1.0 else 1)
            ec.codes_release(h)


grib_refs(gfs, {("10u", 0): 1.0, ("10v", 1): 1.0, ("prmsl", 2): 0.01, ("pwat", 3): 1.0, ("tozne", 4): 1.0,
                ("2r", 5): 1.0})

ecm = os.path.join(OUT, "20240105000000-24h-oper-fc.grib2")
with open(ecm, "wb") as f:
    for step in (0, 6, 12, 18, 24):
        for sn, lo, hi in (("10u", -20, 20), ("10v", -20, 20), ("msl", 97000, 104000), ("tcwv", 0, 70)):
            v = field((lat_ns.size, lon_180.size), lo, hi)
            grib_message(f, "ecmf", [("shortName", sn)], 90.0, -90.0, -180.0, 170.0, lat_ns.size, lon_180.size,
                         20240105, 0, step, v)
manifest["files"].append({"path": ecm, "form": "GRIB", "product": "ECMWF open data", "pressure": "sea level",
                          "steps": 5, "unavailable": [4, 5]})
grib_refs(ecm, {("10u", 0): 1.0, ("10v", 1): 1.0, ("msl", 2): 0.01, ("tcwv", 3): 1.0})

# GRIB1 as ERA5 comes from its archive: analyses at 00 and 12 UTC; relative
# humidity derived from 2t and 2d.
era5_grib1 = os.path.join(OUT, "era5_sfc.grib1")
with open(era5_grib1, "wb") as f:
    for hour in (0, 12):
        for sn, lo, hi in (("10u", -20, 20), ("10v", -20, 20), ("msl", 97000, 104000), ("tcwv", 0, 70),
                           ("tco3", 0.005, 0.009), ("2t", 250, 305), ("2d", 240, 250)):
            v = field((lat_ns.size, lon_360.size), lo, hi)
            grib_message(f, "ecmf", [("shortName", sn)], 90.0, -90.0, 0.0, 350.0, lat_ns.size, lon_360.size,
                         20240105, hour, 0, v, sample="regular_ll_sfc_grib1")
manifest["files"].append({"path": era5_grib1, "form": "GRIB", "product": "ECMWF", "pressure": "sea level",
                          "steps": 2, "unavailable": []})
grib_refs(era5_grib1, {("10u", 0): 1.0, ("10v", 1): 1.0, ("msl", 2): 0.01, ("tcwv", 3): 1.0,
                       ("tco3", 4): 1.0 / DU_KG})
with open(era5_grib1, "rb") as f:
    by_name = {}
    while True:
        h = ec.codes_grib_new_from_file(f)
        if h is None:
            break
        by_name.setdefault(ec.codes_get(h, "shortName"), []).append(
            (ec.codes_get_values(h).reshape(19, 36).astype(np.float64), ec.codes_get(h, "dataTime")))
        ec.codes_release(h)
for k, ((t, hhmm), (d, _)) in enumerate(zip(by_name["2t"], by_name["2d"])):
    rh = np.clip(100.0 * magnus(d - 273.15) / magnus(t - 273.15), 0, 100)
    add_grid(era5_grib1, 5, k, layout(rh, lat_ns, lon_360, 5), 1704412800 + (hhmm // 100) * 3600, tol=1e-3)

# ---- Points interpolated by xarray (linear in latitude and longitude) ------
manifest["samples"] = []


def da(values, lat, lon):
    return xr.DataArray(values, dims=("lat", "lon"), coords={"lat": lat, "lon": lon})


def rng_uniform32(lo, hi, n):
    """Point coordinates rounded to float32 first: the library takes float32 points."""
    return rng.uniform(lo, hi, n).astype(np.float32).astype(np.float64)


def sample32(path, parm, step, grid_da, lon_lo, lon_hi):
    """grid_da: one step in the library's units on the file's own coordinates
    (named lat, lon), NaN where missing; points in a cell with a missing corner
    (NaN from xarray) are left out."""
    lats = rng_uniform32(-85, 85, 200)
    lons = rng_uniform32(lon_lo + 0.5, lon_hi - 0.5, 200)
    want = grid_da.interp(lat=xr.DataArray(lats, dims="p"), lon=xr.DataArray(lons, dims="p"), method="linear").values
    keep = ~np.isnan(want)
    manifest["samples"].append({"path": path, "parameter": parm, "step": step, "lat": lats[keep].tolist(),
                                "lon": lons[keep].tolist(), "expected": want[keep].tolist()})


sample32(era5_new, 0, 1, da(unpacked(era5_new, "u10", valid_time=1), lat_ns, lon_360), 0, 350)
sample32(era5_new, 2, 0, da(unpacked(era5_new, "msl", valid_time=0) * 0.01, lat_ns, lon_360), 0, 350)
inst = os.path.join(OUT, "merra2_inst1_2d_asm.nc4")
sample32(inst, 2, 1, da(unpacked(inst, "SLP", time=1) * 0.01, lat_sn, lon_180), -180, 170)
tavg = os.path.join(OUT, "merra2_tavg1_2d_slv.nc4")
sample32(tavg, 3, 0, da(unpacked(tavg, "TQV", time=0), lat_sn, lon_closed), -180, 180)
zb = os.path.join(OUT, "era5_blosc.zarr")
zback = xr.open_zarr(zb, decode_times=False)
sample32(zb, 0, 1, da(zback["u10"].isel(time=1).values.astype(np.float64), lat_ns, lon_360), 0, 350)


def grib_da(path, short_name, index, factor):
    k = 0
    with open(path, "rb") as f:
        while True:
            h = ec.codes_grib_new_from_file(f)
            if h is None:
                raise RuntimeError("no such message")
            if ec.codes_get(h, "shortName") == short_name:
                if k == index:
                    ni, nj = ec.codes_get(h, "Ni"), ec.codes_get(h, "Nj")
                    vals = ec.codes_get_values(h).astype(np.float64)
                    if ec.codes_get(h, "bitmapPresent"):
                        vals[vals == ec.codes_get(h, "missingValue")] = np.nan
                    lats = np.sort(ec.codes_get_array(h, "distinctLatitudes"))[::-1]
                    lons = ec.codes_get_array(h, "distinctLongitudes")
                    ec.codes_release(h)
                    return da(vals.reshape(nj, ni) * factor, lats, lons)
                k += 1
            ec.codes_release(h)


sample32(gfs, 3, 1, grib_da(gfs, "pwat", 1, 1.0), 0, 350)
sample32(ecm, 3, 4, grib_da(ecm, "tcwv", 4, 1.0), -180, 170)

with open(os.path.join(OUT, "manifest.json"), "w") as f:
    json.dump(manifest, f, indent=1)
