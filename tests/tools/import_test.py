"""`getanc import` against an independent reference: CF netCDF files written
here with xarray (netCDF-4 and netCDF-3, packed and unpacked, longitudes 0..360
and -180..180, latitudes both ways, fill values, several time steps, a monthly
series), imported by the command, checked with `getanc info`, and sampled with
get_ancillary at random points and times. The expected values come from
xarray's own decoding of the same files (packing, fill values, CF time) and its
linear interpolation in time, latitude and longitude."""

import os
import re
import subprocess
import tempfile
import unittest
import zlib

import numpy as np
import pandas as pd
import xarray as xr

import getanc

COMMAND = os.environ["GETANC_COMMAND"]

# Valid range of each parameter in the layout's units.
RANGE = {"z_wind": (-40, 40), "m_wind": (-40, 40), "press": (850, 1084), "p_water": (0, 200),
         "ozone": (80, 600), "rel_hum": (0, 100)}
DU_KG = 2.1415e-5   # kg m-2 of ozone in one Dobson unit
DU_MOL = 4.4615e-4  # mol m-2


def command_env():
    """The command's own environment: no sanitizer runtime preloaded into it,
    and leak detection on where it was built with the sanitizers."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env["ASAN_OPTIONS"] = "detect_leaks=1"
    return env


def run(*args):
    return subprocess.run([COMMAND, *args], capture_output=True, text=True, env=command_env())


def field(rng, shape, lo, hi):
    """A smooth field with some noise, so that cells differ."""
    nt, ny, nx = shape
    y = np.linspace(0, np.pi, ny)[None, :, None]
    x = np.linspace(0, 2 * np.pi, nx)[None, None, :]
    t = np.arange(nt)[:, None, None]
    base = 0.5 + 0.3 * np.sin(x + t) * np.cos(2 * y) + 0.1 * rng.uniform(-1, 1, shape)
    return lo + (hi - lo) * base


def layout(name, da, units):
    """The reference's values in the layout's units, NaN where missing."""
    v = da.astype("f8")
    if units == "Pa":
        v = v / 100.0
    elif units == "kg m-2 ozone":
        v = v / DU_KG
    elif units == "mol m-2":
        v = v / DU_MOL
    elif units == "1":
        v = v * 100.0
    if name == "ozone":
        v = np.floor(v + 0.5)  # whole Dobson units (all values here are positive)
    v = v.astype("f4").astype("f8")
    lo, hi = RANGE[name]
    return v.where((v >= lo) & (v <= hi))


def as_written(da, lon="longitude"):
    """The grid as the layout holds it: longitudes in -180..180 ascending; an
    input that repeats its first column at +360 keeps one at 180."""
    span = float(da[lon][-1] - da[lon][0])
    da = da.assign_coords({lon: ((da[lon] + 180.0) % 360.0) - 180.0}).sortby(lon).drop_duplicates(lon)
    if abs(span - 360.0) < 1e-6:
        first = da.isel({lon: [0]})
        da = xr.concat([da, first.assign_coords({lon: first[lon] + 360.0})], dim=lon)
    return da


def periodic(da, lon="longitude"):
    """as_written, with the first column repeated at +360 when the grid closes
    the globe without it (the library wraps there)."""
    da = as_written(da, lon)
    step = float(da[lon][1] - da[lon][0])
    if abs(da.sizes[lon] * step - 360.0) < 1e-6:
        first = da.isel({lon: [0]})
        da = xr.concat([da, first.assign_coords({lon: first[lon] + 360.0})], dim=lon)
    return da


def info(path):
    out = run("info", path)
    if out.returncode != 0:
        raise AssertionError("getanc info %s failed: %s" % (path, out.stderr))
    return out.stdout


def missing_counts(text):
    """Data set name -> the 'missing' column of getanc info."""
    counts = {}
    for line in text.splitlines():
        m = re.match(r"\s+(\w+)\s+(float32|int16)\s+\d+ x \d+\s+.*\s(\d+)\s*$", line)
        if m:
            counts[m.group(1)] = int(m.group(3))
    return counts


def day_msec(ts):
    ts = pd.Timestamp(ts)
    msec = int((ts - ts.normalize()) / pd.Timedelta(milliseconds=1))
    return ts.year, ts.dayofyear, msec


class ImportCase:
    """One input file: how it is written and which parameters it gives."""

    def __init__(self, name, fmt, lon, lat_north_first, packed, parms, args=(), times=None):
        self.name, self.fmt, self.lon, self.north_first = name, fmt, lon, lat_north_first
        self.packed, self.parms, self.args = packed, parms, list(args)
        self.times = times if times is not None else pd.date_range("2004-07-18 18:00", periods=4, freq="6H")


# parm -> (variable, units, attributes); the units name the reference's conversion.
WINDS = {"z_wind": ("u10", "m s**-1", {"standard_name": "eastward_wind"}),
         "m_wind": ("v10", "m s-1", {})}
CASES = [
    ImportCase("netcdf4_0_360_north_first", "NETCDF4", np.arange(0.0, 360.0, 1.0), True, False,
               dict(WINDS, press=("sp", "Pa", {"standard_name": "surface_air_pressure"}),
                    p_water=("tcwv", "kg m**-2", {}),
                    ozone=("tco3", "kg m-2 ozone", {"standard_name": "atmosphere_mass_content_of_ozone"}),
                    rel_hum=("hurs", "%", {}))),
    ImportCase("netcdf3_packed_180_south_first", "NETCDF3_CLASSIC", np.arange(-180.0, 180.0, 2.5), False, True,
               dict(WINDS, press=("msl", "Pa", {"standard_name": "air_pressure_at_mean_sea_level"}),
                    p_water=("prw", "kg m-2", {"standard_name": "atmosphere_mass_content_of_water_vapor"}),
                    ozone=("o3col", "mol m-2", {"standard_name": "atmosphere_mole_content_of_ozone"}),
                    rel_hum=("humidity", "1", {})),
               args=["--mslp", "--map", "rel_hum=humidity"]),
    ImportCase("netcdf4_packed_0_360_closed_south_first", "NETCDF4", np.arange(0.0, 360.01, 2.0), False, True,
               dict(WINDS, press=("sp", "Pa", {"standard_name": "surface_air_pressure"}))),
]

RANGES = {"z_wind": (-30, 30), "m_wind": (-30, 30), "press": (840, 1040), "p_water": (0, 80),
          "ozone": (220, 480), "rel_hum": (10, 105)}


def write_case(case, path, rng):
    lat = np.arange(90.0, -90.1, -1.0 if case.fmt == "NETCDF4" and case.north_first else -2.0)
    if not case.north_first:
        lat = lat[::-1]
    shape = (len(case.times), lat.size, case.lon.size)
    data, enc = {}, {}
    for parm, (var, units, attrs) in case.parms.items():
        lo, hi = RANGES[parm]
        if units == "Pa":
            lo, hi = lo * 100, hi * 100
        elif units == "kg m-2 ozone":
            lo, hi = lo * DU_KG, hi * DU_KG
        elif units == "mol m-2":
            lo, hi = lo * DU_MOL, hi * DU_MOL
        elif units == "1":
            lo, hi = lo / 100, hi / 100
        v = field(rng, shape, lo, hi)
        # Missing points: NaN (written as the fill value) at scattered places and a
        # 4 x 4 block at the second time step.
        mask = rng.uniform(size=shape) < 0.01
        mask[1, 10:14, 20:24] = True
        v[mask] = np.nan
        if abs(case.lon[-1] - case.lon[0] - 360.0) < 1e-9:
            v[..., -1] = v[..., 0]  # the closing column repeats the first
        a = dict(attrs, units="kg m-2" if units == "kg m-2 ozone" else units)
        data[var] = (("time", "latitude", "longitude"), v, a)
        if case.packed and case.fmt == "NETCDF3_CLASSIC" and parm == "rel_hum":
            # netCDF-3 bytes are signed: packed unsigned bytes carry "_Unsigned",
            # written here by hand (xarray decodes it when reading).
            vmin, vmax = np.nanmin(v), np.nanmax(v)
            scale = (vmax - vmin) / 250.0
            raw = np.where(np.isnan(v), 255, np.round((np.nan_to_num(v) - vmin) / scale)).astype("u1")
            data[var] = (("time", "latitude", "longitude"), raw.view("i1"),
                         dict(a, scale_factor=scale, add_offset=vmin, _Unsigned="true"))
            enc[var] = {"dtype": "i1", "_FillValue": np.int8(-1)}
        elif case.packed:
            vmin, vmax = np.nanmin(v), np.nanmax(v)
            scale = (vmax - vmin) / 60000.0
            enc[var] = {"dtype": "int16", "scale_factor": scale, "add_offset": (vmax + vmin) / 2,
                        "_FillValue": np.int16(-32767)}
        else:
            enc[var] = {"dtype": "float32", "_FillValue": np.float32(-9999.0)}
    ds = xr.Dataset(data, coords={
        "time": ("time", case.times),
        "latitude": ("latitude", lat, {"units": "degrees_north", "standard_name": "latitude"}),
        "longitude": ("longitude", case.lon, {"units": "degrees_east", "standard_name": "longitude"})})
    enc["time"] = {"units": "hours since 1900-01-01 00:00:00", "calendar": "gregorian", "dtype": "f8"}
    ds.to_netcdf(path, format=case.fmt, encoding=enc)


class NearRealTime(unittest.TestCase):
    def test_cases(self):
        for case in CASES:
            with self.subTest(case=case.name), tempfile.TemporaryDirectory() as tmp:
                self.check_case(case, tmp, np.random.default_rng(zlib.crc32(case.name.encode())))

    def check_case(self, case, tmp, rng):
        src = os.path.join(tmp, case.name + ".nc")
        out = os.path.join(tmp, "out")
        write_case(case, src, rng)
        r = run("import", src, "--out", out, *case.args)
        self.assertEqual(r.returncode, 0, r.stderr)
        for parm, (var, _, _) in case.parms.items():
            self.assertIn("%s <- %s" % (parm, var), r.stderr)

        ref = xr.open_dataset(src)  # xarray's own unpacking, fill values and CF time
        met = [p for p in case.parms if p != "ozone"]
        files = {"met": [], "ozone": []}
        for t in case.times:
            y, d, ms = day_msec(t)
            stamp = "%04d%03d_%02d%02d%02d" % (y, d, ms // 3600000, ms // 60000 % 60, ms // 1000 % 60)
            for kind, parms in (("met", met), ("ozone", ["ozone"] if "ozone" in case.parms else [])):
                if not parms:
                    continue
                path = os.path.join(out, "%s_%s.hdf" % (kind, stamp))
                self.assertIn("wrote " + path, r.stdout)
                text = info(path)
                self.assertIn("near-real-time file: " + " ".join(parms), text)
                self.assertIn('Data Source:  "getanc import of %s.nc:' % case.name, text)
                counts = missing_counts(text)
                for parm in parms:
                    var, units, _ = case.parms[parm]
                    expected = int(as_written(layout(parm, ref[var].sel(time=t), units)).isnull().sum())
                    self.assertEqual(counts[parm], expected, "%s %s" % (parm, path))
                files[kind].append(path)

        # Random points and times between the first and the last step.
        t0, t1 = case.times[0], case.times[-1]
        for k in range(6):
            when = t0 + (t1 - t0) * rng.uniform(0.02, 0.98)
            when = when.floor("ms")
            step = int(np.searchsorted(case.times, when)) - 1
            first = min(step, len(case.times) - 3)
            y, d, ms = day_msec(when)
            lat = rng.uniform(-88, 88, 60).astype(np.float32)
            lon = rng.uniform(-180, 180, 60).astype(np.float32)
            for parm, (var, units, _) in case.parms.items():
                kind = "ozone" if parm == "ozone" else "met"
                v, u, q = getanc.get_ancillary(lat, lon, y, d, files[kind][first:first + 3], parm, msec=ms)
                expect = periodic(layout(parm, ref[var], units)).interp(
                    time=xr.DataArray([np.datetime64(when)] * lat.size, dims="p"),
                    latitude=xr.DataArray(lat.astype("f8"), dims="p"),
                    longitude=xr.DataArray(lon.astype("f8"), dims="p")).values
                ok = ~np.isnan(expect)  # cells without a missing corner in either file
                self.assertGreater(ok.sum(), 30)
                scale = max(abs(RANGES[parm][0]), abs(RANGES[parm][1]))
                np.testing.assert_allclose(v[ok], expect[ok], rtol=0, atol=5e-7 * scale,
                                           err_msg="%s %s at %s" % (case.name, parm, when))
                self.assertTrue((q[ok] == 0).all())

        # A point inside the block missing at the second step, sampled half an hour
        # after it (between the second and the third file): all four corners of
        # the earlier file are missing there, and the flag says so.
        if "press" in case.parms:
            var = case.parms["press"][0]
            lat_c = float(ref.latitude[11:13].mean())
            lon_c = float(ref.longitude[21:23].mean())
            lon_c = (lon_c + 180.0) % 360.0 - 180.0
            y, d, ms = day_msec(case.times[1] + pd.Timedelta(minutes=30))
            v, u, q = getanc.get_ancillary(np.float32([lat_c]), np.float32([lon_c]), y, d, files["met"][1:4],
                                           "press", msec=ms)
            self.assertEqual(int(q[0]), 1, "%s: press at the missing block" % case.name)


class Climatology(unittest.TestCase):
    def test_monthly_series(self):
        rng = np.random.default_rng(7)
        times = pd.date_range("2001-01-01", "2003-12-01", freq="MS")
        lat = np.arange(-90.0, 90.1, 2.5)
        lon = np.arange(0.0, 360.0, 2.5)
        shape = (times.size, lat.size, lon.size)
        sp = field(rng, shape, 90000, 103000)
        sp[rng.uniform(size=shape) < 0.05] = np.nan
        sp[:, 5, 7] = np.nan  # missing in every year
        tco3 = field(rng, shape, 230, 470)
        ds = xr.Dataset({
            "sp": (("time", "lat", "lon"), sp, {"units": "Pa", "standard_name": "surface_air_pressure"}),
            "tco3": (("time", "lat", "lon"), tco3, {"units": "DU"}),
        }, coords={"time": times, "lat": ("lat", lat, {"units": "degrees_north"}),
                   "lon": ("lon", lon, {"units": "degrees_east"})})
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "monthly.nc")
            ds.to_netcdf(src, format="NETCDF4", encoding={
                "time": {"units": "days since 2000-01-01", "calendar": "proleptic_gregorian"},
                "sp": {"dtype": "int32", "scale_factor": 0.01, "add_offset": 0.0, "_FillValue": np.int32(-1)}})
            out = os.path.join(tmp, "out")
            r = run("import", src, "--out", out, "--climatology")
            self.assertEqual(r.returncode, 0, r.stderr)
            path = os.path.join(out, "climatology_2001-2003.hdf")
            self.assertIn("wrote " + path, r.stdout)
            self.assertIn("climatology", info(path))

            ref = xr.open_dataset(src)
            means = {"press": layout("press", ref.sp.groupby("time.month").mean("time"), "Pa"),
                     "ozone": layout("ozone", ref.tco3.groupby("time.month").mean("time"), "DU")}
            for month in (1, 4, 7, 12):
                lat_p = rng.uniform(-89, 89, 80).astype(np.float32)
                lon_p = rng.uniform(-180, 180, 80).astype(np.float32)
                day = pd.Timestamp(2004, month, 15).dayofyear
                for parm, mean in means.items():
                    v, u, q = getanc.get_ancillary(lat_p, lon_p, 2004, day, path, parm)
                    expect = periodic(mean.sel(month=month), "lon").interp(
                        lat=xr.DataArray(lat_p.astype("f8"), dims="p"),
                        lon=xr.DataArray(lon_p.astype("f8"), dims="p")).values
                    ok = ~np.isnan(expect)
                    self.assertGreater(ok.sum(), 40)
                    np.testing.assert_allclose(v[ok], expect[ok], rtol=0, atol=5e-7 * 1100,
                                               err_msg="%s month %d" % (parm, month))


class RefusedAndOptions(unittest.TestCase):
    def write(self, tmp, lat=None, units="Pa", calendar="standard", ny=19, nx=36):
        lat = np.linspace(-90, 90, ny) if lat is None else lat
        lon = np.arange(nx) * (360.0 / nx)
        times = pd.date_range("2004-07-18", periods=2, freq="6H")
        v = np.full((2, lat.size, lon.size), 101000.0)
        ds = xr.Dataset({"sp": (("time", "lat", "lon"), v, {"units": units})},
                        coords={"time": times, "lat": ("lat", lat, {"units": "degrees_north"}),
                                "lon": ("lon", lon, {"units": "degrees_east"})})
        path = os.path.join(tmp, "in.nc")
        ds.to_netcdf(path, encoding={"time": {"units": "hours since 2004-01-01", "calendar": calendar}})
        return path

    def test_refusals(self):
        # A Gaussian-like latitude axis: spacing grows towards the poles.
        gauss = np.degrees(np.arcsin(np.linspace(-0.99, 0.99, 19)))
        cases = [
            ("irregular grid", dict(lat=gauss), [], "latitude lat is not evenly spaced"),
            ("unknown unit", dict(units="bananas"), [], "variable sp: unit 'bananas' is not known to UDUNITS-2"),
            ("unconvertible unit", dict(units="K"), [], "variable sp: unit 'K' cannot be converted to hPa"),
            ("calendar", dict(calendar="noleap"), [],
             "calendar 'noleap' of time is not supported (standard, gregorian or proleptic_gregorian)"),
            ("360-day calendar", dict(calendar="360_day"), [], "calendar '360_day' of time is not supported"),
            ("too fine", dict(ny=722, lat=np.linspace(-72.1, 72.1, 722)), [],
             "a grid of 722 x 36 points is larger than the 721 x 1441 the library holds"),
            ("map to nothing", {}, ["--map", "ozone=tco3"], "--map ozone=tco3: no such variable"),
        ]
        for name, kw, args, message in cases:
            with self.subTest(case=name), tempfile.TemporaryDirectory() as tmp:
                src = self.write(tmp, **kw)
                r = run("import", src, "--out", os.path.join(tmp, "out"), *args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(tmp, "out")), "a refused import wrote its folder")

    def test_full_disk_and_signal(self):
        """A disk that fills up (a file size limit, so that a write fails part way)
        fails the import with the cause and leaves no file behind; so does SIGTERM
        while it writes, which ends the command by that signal."""
        import resource
        import signal
        import time

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100 * 1024, 100 * 1024))

        with tempfile.TemporaryDirectory() as tmp:
            src = self.write(tmp, ny=181, nx=360)
            out = os.path.join(tmp, "out")
            r = subprocess.run([COMMAND, "import", src, "--out", out, "-q"], capture_output=True, text=True,
                               env=command_env(), preexec_fn=limited)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("met_2004200_000000.hdf", r.stderr)
            self.assertIn("(" + os.strerror(27) + ")", r.stderr)  # EFBIG
            self.assertEqual(os.listdir(out), [])
        with tempfile.TemporaryDirectory() as tmp:
            # Many time steps, and the signal once the first temporary file is there.
            times = pd.date_range("2004-07-18", periods=40, freq="6H")
            lat, lon = np.linspace(-90, 90, 181), np.arange(360.0)
            ds = xr.Dataset({"sp": (("time", "lat", "lon"), np.full((40, 181, 360), 101000.0), {"units": "Pa"})},
                            coords={"time": times, "lat": ("lat", lat, {"units": "degrees_north"}),
                                    "lon": ("lon", lon, {"units": "degrees_east"})})
            src = os.path.join(tmp, "in.nc")
            ds.to_netcdf(src)
            out = os.path.join(tmp, "out")
            p = subprocess.Popen([COMMAND, "import", src, "--out", out, "-q"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=command_env())
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and p.poll() is None:
                if os.path.isdir(out) and any(n.endswith(".part") for n in os.listdir(out)):
                    break
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate()
            self.assertEqual(p.returncode, -signal.SIGTERM, err)
            # The signal may fall between two files, when none is unfinished.
            self.assertRegex(err, r"getanc: stopped by SIGTERM(; the unfinished output was removed)?\n")
            self.assertEqual([n for n in os.listdir(out) if not n.endswith(".hdf")], [])

    def test_levels(self):
        """Relative humidity on pressure levels: the level named with --level (in
        any unit, compared through UDUNITS-2), else the level nearest the surface."""
        rng = np.random.default_rng(11)
        plev = np.array([100000.0, 85000.0, 50000.0])
        lat = np.arange(-90.0, 90.1, 5.0)
        lon = np.arange(-180.0, 180.0, 5.0)
        times = pd.date_range("2004-07-18", periods=2, freq="6H")
        r = field(rng, (2 * 3, lat.size, lon.size), 5, 95).reshape(2, 3, lat.size, lon.size)
        ds = xr.Dataset({"r": (("time", "plev", "lat", "lon"), r,
                               {"units": "%", "standard_name": "relative_humidity"})},
                        coords={"time": times, "plev": ("plev", plev, {"units": "Pa"}),
                                "lat": ("lat", lat, {"units": "degrees_north"}),
                                "lon": ("lon", lon, {"units": "degrees_east"})})
        cases = [(["--level", "850hPa"], 85000.0, "level 85000 Pa of plev"),
                 (["--level", "500 hPa"], 50000.0, "level 50000 Pa of plev"),
                 ([], 100000.0, "level 100000 Pa of plev, the nearest the surface")]
        lat_p = np.float32(rng.uniform(-85, 85, 50))
        lon_p = np.float32(rng.uniform(-180, 180, 50))
        for args, level, note in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                src = os.path.join(tmp, "plev.nc")
                ds.to_netcdf(src)
                out = os.path.join(tmp, "out")
                res = run("import", src, "--out", out, *args)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertIn(note, res.stderr)
                path = os.path.join(out, "met_2004200_060000.hdf")
                v, u, q = getanc.get_ancillary(lat_p, lon_p, 2004, 200, [path] * 3, "rel_hum", msec=6 * 3600000)
                expect = periodic(layout("rel_hum", ds.r.sel(plev=level).isel(time=1), "%"), "lon").interp(
                    lat=xr.DataArray(lat_p.astype("f8"), dims="p"), lon=xr.DataArray(lon_p.astype("f8"), dims="p"))
                np.testing.assert_allclose(v, expect.values, rtol=0, atol=5e-7 * 100)
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "plev.nc")
            ds.to_netcdf(src)
            res = run("import", src, "--out", os.path.join(tmp, "out"), "--level", "700hPa")
            self.assertEqual(res.returncode, 1)
            self.assertIn("variable r: no level 700hPa among plev (100000, 85000, 50000 Pa)", res.stderr)

    def test_inputs_merged_by_time(self):
        """Winds from one file per time step (time as a scalar coordinate) and
        pressure from a file of both steps: one met file per step with all three;
        the same parameter twice, or two grids, in one step is refused."""
        lat = np.arange(-90.0, 90.1, 10.0)
        lon = np.arange(0.0, 360.0, 10.0)
        times = pd.date_range("2004-07-18", periods=2, freq="6H")
        coords = {"lat": ("lat", lat, {"units": "degrees_north"}), "lon": ("lon", lon, {"units": "degrees_east"})}
        grid = np.ones((lat.size, lon.size))
        with tempfile.TemporaryDirectory() as tmp:
            winds = []
            for k, t in enumerate(times):
                ds = xr.Dataset({"u10": (("lat", "lon"), grid * (k + 1), {"units": "m s-1"}),
                                 "v10": (("lat", "lon"), -grid, {"units": "m s-1"})},
                                coords=dict(coords, time=t))
                winds.append(os.path.join(tmp, "winds_%d.nc" % k))
                ds.to_netcdf(winds[-1], encoding={"time": {"units": "minutes since 2004-01-01"}})
            press = os.path.join(tmp, "press.nc")
            xr.Dataset({"sp": (("time", "lat", "lon"), np.full((2, lat.size, lon.size), 101000.0), {"units": "Pa"})},
                       coords=dict(coords, time=times)).to_netcdf(press)
            out = os.path.join(tmp, "out")
            r = run("import", *winds, press, "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("wrote %s  2004-07-18 06:00:00  z_wind m_wind press" %
                          os.path.join(out, "met_2004200_060000.hdf"), r.stdout)
            self.assertEqual(sorted(os.listdir(out)), ["met_2004200_000000.hdf", "met_2004200_060000.hdf"])
            text = info(os.path.join(out, "met_2004200_060000.hdf"))
            self.assertIn('"getanc import of winds_1.nc: z_wind=u10 m_wind=v10; press.nc: press=sp"', text)
            files = [os.path.join(out, "met_2004200_000000.hdf"), os.path.join(out, "met_2004200_060000.hdf"),
                     os.path.join(out, "met_2004200_060000.hdf")]
            v, u, q = getanc.get_ancillary(np.float32([12.0]), np.float32([34.0]), 2004, 200, files, "z_wind",
                                           msec=3 * 3600000)
            self.assertEqual(float(v[0]), 1.5)  # halfway between 1 and 2 m/s

            other = os.path.join(tmp, "other.nc")
            xr.Dataset({"sp": (("time", "lat", "lon"), np.full((2, lat.size, lon.size // 2), 101000.0),
                               {"units": "Pa"})},
                       coords={"time": times, "lat": coords["lat"],
                               "lon": ("lon", lon[: lon.size // 2], {"units": "degrees_east"})}).to_netcdf(other)
            copy = os.path.join(tmp, "winds_copy.nc")
            with open(winds[0], "rb") as f, open(copy, "wb") as g:
                g.write(f.read())
            for inputs, message in (([winds[0], copy], "both %s and %s give z_wind at 2004-07-18 00:00:00" %
                                     (winds[0], copy)),
                                    ([winds[0], other], "%s and %s have different grids at 2004-07-18 00:00:00" %
                                     (winds[0], other))):
                r = run("import", *inputs, "--out", os.path.join(tmp, "out2"))
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)

    def test_coarsen(self):
        """A grid beyond the cache, imported as 2 x 2 block means: the means are
        xarray's coarsen, the geometry their centres."""
        with tempfile.TemporaryDirectory() as tmp:
            lat = np.linspace(-72.1, 72.1, 722)
            src = self.write(tmp, lat=lat, ny=722)
            ds = xr.open_dataset(src)
            ds["sp"] = ds.sp + 50.0 * np.sin(np.radians(ds.lat)) * np.cos(np.radians(ds.lon)) * 20
            ds.sp.attrs["units"] = "Pa"
            ds.load()
            ds.close()
            os.remove(src)
            ds.to_netcdf(src)
            out = os.path.join(tmp, "out")
            r = run("import", src, "--out", out, "--coarsen", "2")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("361 x 18", r.stdout)
            files = sorted(os.path.join(out, f) for f in os.listdir(out))
            self.assertEqual(len(files), 2)
            coarse = layout("press", ds.sp.coarsen(lat=2, lon=2).mean(), "Pa")
            coarse = coarse.sortby("lat")
            lat_p = np.float32(np.random.default_rng(3).uniform(-71, 71, 50))
            lon_p = np.float32(np.random.default_rng(4).uniform(-175, 175, 50))
            y, d, ms = day_msec(ds.time.values[0])
            v, u, q = getanc.get_ancillary(lat_p, lon_p, y, d, [files[0]] * 3, "press", msec=ms)
            expect = periodic(coarse.isel(time=0), "lon").interp(
                lat=xr.DataArray(lat_p.astype("f8"), dims="p"), lon=xr.DataArray(lon_p.astype("f8"), dims="p"))
            np.testing.assert_allclose(v, expect.values, rtol=0, atol=5e-7 * 1100)


if __name__ == "__main__":
    unittest.main(verbosity=2)
