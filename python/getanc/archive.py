"""Matchups from an archive index (getanc index) in Python.

    import getanc
    arch = getanc.Archive("index.db")
    table = arch.sample(lat, lon, time, parms=["press", "ozone"])   # a pandas DataFrame
    swath = arch.sample_swath(ds, parms="all")                      # an xarray Dataset

Each Archive samples through library contexts of its own, so Archives in
different threads work in parallel (one Archive by one thread at a time).
The archive library (libgetanc_archive) is found through GETANC_ARCHIVE_LIBRARY (a
path), beside this module, beside the getanc library, or by the system's search.
Times are UTC: naive times are taken as UTC, aware ones are converted.
"""

import ctypes
import ctypes.util
import os

import numpy as np
import pandas as pd

from . import PARAMETERS, GetancError, _ClosedOnExit, _Handler, _load_first, _Messages, _relay, library as _core

__all__ = ["Archive", "UNITS", "LONG_NAMES"]

UNITS = {"z_wind": "m s-1", "m_wind": "m s-1", "press": "hPa", "p_water": "kg m-2", "ozone": "DU",
         "rel_hum": "%"}
LONG_NAMES = {"z_wind": "zonal wind", "m_wind": "meridional wind", "press": "surface pressure",
              "p_water": "precipitable water", "ozone": "total ozone", "rel_hum": "relative humidity"}

KINDS = {0: "unreadable", 1: "climatology", 2: "nrt_grid", 3: "daily_ozone"}
_KIND_NRT_GRID, _KIND_DAILY_OZONE = 2, 3
_PATH = 4096


class _Stats(ctypes.Structure):
    _fields_ = [(n, ctypes.c_int64) for n in ("seen", "read", "unchanged", "removed", "unreadable")]


class _File(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("size", ctypes.c_int64), ("mtime_ns", ctypes.c_int64),
                ("kind", ctypes.c_int32), ("parms", ctypes.c_uint32),
                ("start_year", ctypes.c_int16), ("start_day", ctypes.c_int16),
                ("end_year", ctypes.c_int16), ("end_day", ctypes.c_int16),
                ("start_msec", ctypes.c_int32), ("end_msec", ctypes.c_int32),
                ("start_jd", ctypes.c_double), ("end_jd", ctypes.c_double),
                ("rows", ctypes.c_int32), ("cols", ctypes.c_int32),
                ("lat_step", ctypes.c_float), ("lon_step", ctypes.c_float),
                ("sw_lat", ctypes.c_float), ("sw_lon", ctypes.c_float),
                ("data_source", ctypes.c_char_p), ("error", ctypes.c_char_p),
                ("device", ctypes.c_int64), ("inode", ctypes.c_int64), ("sha256", ctypes.c_char_p)]


class _Choice(ctypes.Structure):
    _fields_ = [("file1", ctypes.c_char * _PATH), ("file2", ctypes.c_char * _PATH),
                ("file3", ctypes.c_char * _PATH), ("climatology", ctypes.c_int32),
                ("reason", ctypes.c_char * 512)]


def _load():
    names = []
    env = os.environ.get("GETANC_ARCHIVE_LIBRARY")
    if env:
        names.append(env)
    here = os.path.dirname(os.path.abspath(__file__))
    names += [os.path.join(here, "libgetanc_archive.so"), os.path.join(here, "libgetanc_archive.so.0")]
    core = getattr(_core, "_name", "")
    if core and os.sep in core:
        # Beside the getanc library in use (a build tree keeps it one folder down).
        base = os.path.dirname(core)
        names += [os.path.join(base, "libgetanc_archive.so.0"), os.path.join(base, "libgetanc_archive.so"),
                  os.path.join(base, "archive", "libgetanc_archive.so")]
    found = ctypes.util.find_library("getanc_archive")
    names += ["libgetanc_archive.so.0"] + ([found] if found else [])
    return _load_first(names, "cannot load the getanc archive library (set GETANC_ARCHIVE_LIBRARY): ")


_lib = _load()
_f32p = np.ctypeslib.ndpointer(dtype=np.float32, flags="C_CONTIGUOUS")
_i16p = np.ctypeslib.ndpointer(dtype=np.int16, flags="C_CONTIGUOUS")
_i32p = np.ctypeslib.ndpointer(dtype=np.int32, flags="C_CONTIGUOUS")
_lib.getanc_archive_last_error.restype = ctypes.c_char_p
_lib.getanc_archive_last_error.argtypes = []
_lib.getanc_archive_index.restype = ctypes.c_int
_lib.getanc_archive_index.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int,
                                      ctypes.POINTER(_Stats)]
_lib.getanc_archive_open.restype = ctypes.c_void_p
_lib.getanc_archive_open.argtypes = [ctypes.c_char_p]
_lib.getanc_archive_add_files.restype = ctypes.c_int
_lib.getanc_archive_add_files.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t,
                                          ctypes.c_void_p, ctypes.c_void_p]
_MEMORY = ":memory:"  # GETANC_ARCHIVE_MEMORY: an archive whose index lives in this process only
_lib.getanc_archive_close.restype = None
_lib.getanc_archive_close.argtypes = [ctypes.c_void_p]
_lib.getanc_archive_set_max_distance.restype = ctypes.c_int
_lib.getanc_archive_set_max_distance.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_double]
_lib.getanc_archive_set_stale.restype = ctypes.c_int
_lib.getanc_archive_set_stale.argtypes = [ctypes.c_void_p, ctypes.c_int]
_STALE = {"rescan": 0, "refuse": 1}
_lib.getanc_archive_set_ozone_correction.restype = ctypes.c_int
_lib.getanc_archive_set_ozone_correction.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
_lib.getanc_archive_set_message_handler.restype = ctypes.c_int
_lib.getanc_archive_set_message_handler.argtypes = [ctypes.c_void_p, _Handler, ctypes.c_void_p]
_lib.getanc_archive_choose.restype = ctypes.c_int
_lib.getanc_archive_choose.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                                       ctypes.c_int32, ctypes.POINTER(_Choice)]
_lib.getanc_archive_sample.restype = ctypes.c_int
_lib.getanc_archive_sample.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_size_t, _f32p, _f32p, _i16p, _i16p,
                                       _i32p, _f32p, _f32p, _i16p, _i32p]
_lib.getanc_archive_choice_count.restype = ctypes.c_size_t
_lib.getanc_archive_choice_count.argtypes = [ctypes.c_void_p]
_lib.getanc_archive_choice_get.restype = ctypes.c_int
_lib.getanc_archive_choice_get.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(_Choice)]
_lib.getanc_archive_rows.restype = ctypes.c_int
_lib.getanc_archive_rows.argtypes = [ctypes.c_void_p, ctypes.c_size_t, _i32p, _i32p]
_lib.getanc_archive_reason_count.restype = ctypes.c_size_t
_lib.getanc_archive_reason_count.argtypes = [ctypes.c_void_p]
_lib.getanc_archive_reason_get.restype = ctypes.c_char_p
_lib.getanc_archive_reason_get.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_lib.getanc_archive_tier_name.restype = ctypes.c_char_p
_lib.getanc_archive_tier_name.argtypes = [ctypes.c_int32]
_lib.getanc_archive_file_count.restype = ctypes.c_size_t
_lib.getanc_archive_file_count.argtypes = [ctypes.c_void_p]
_lib.getanc_archive_file_get.restype = ctypes.c_int
_lib.getanc_archive_file_get.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(_File)]


def _error():
    return (_lib.getanc_archive_last_error() or b"").decode("utf-8", "replace")


def _dec(raw):
    return raw.decode("utf-8", "surrogateescape") if raw else ""


def _utc_times(time):
    """The times as a UTC DatetimeIndex, converted as whole arrays (an aware
    Series or Index by its own tz_convert, never element by element)."""
    if not isinstance(time, (pd.Series, pd.Index)):
        time = np.asarray(time).reshape(-1)
    return pd.DatetimeIndex(pd.to_datetime(time, utc=True))


_MS_PER_DAY = 86400000


def _utc_parts(time):
    """(year int16, day of year int16, msec int32) arrays of times."""
    return _parts_of_utc(_utc_times(time))


def _parts_of_utc(ts):
    """(year int16, day of year int16, msec int32) arrays of a UTC DatetimeIndex,
    by integer arithmetic on its nanoseconds (the calendar's days through numpy's
    datetime64)."""
    if ts.hasnans:
        raise ValueError("a time is missing (NaT)")
    ms = ts.asi8 // 1000000  # floor: times before 1970 keep their time of day
    days = ms // _MS_PER_DAY
    msec = ms - days * _MS_PER_DAY
    dates = days.astype("datetime64[D]")
    years = dates.astype("datetime64[Y]")
    year = years.astype(np.int64) + 1970
    if year.size and (year.min() < 1 or year.max() > 32767):
        raise ValueError("a year lies outside 1 to 32767")
    day = (dates - years.astype("datetime64[D]")).astype(np.int64) + 1
    return year.astype(np.int16), day.astype(np.int16), msec.astype(np.int32)


def _as_given(coord):
    """Coordinates flat, in the caller's floating dtype (others as float64)."""
    a = np.asarray(coord).reshape(-1)
    return a if a.dtype.kind == "f" else a.astype(np.float64)


def index(db, dirs):
    """Brings the index db up to date for the folders dirs; returns the run's counts."""
    if isinstance(dirs, (str, bytes, os.PathLike)):
        dirs = [dirs]
    raw = [os.fsencode(d) for d in dirs]
    arr = (ctypes.c_char_p * len(raw))(*raw)
    st = _Stats()
    if _lib.getanc_archive_index(os.fsencode(db), arr, len(raw), ctypes.byref(st)) != 0:
        raise GetancError(_error())
    return {n: getattr(st, n) for n, _ in _Stats._fields_}


class Archive(_ClosedOnExit):
    """An archive index opened for choosing files and sampling observations.

    max_hours: the largest distance to a near-real-time grid before the
    climatology serves (default 12); max_ozone_days: the same for daily ozone
    (default 1); within it, at the archive's ends and beside gaps, the nearest
    file serves (tier "nrt-nearest");
    ozone_correction: an ozone correction file (netCDF-4) for near-real-time ozone;
    stale: what an indexed file changed since the index does to choose and
    sample, "rescan" (read it again, the default) or "refuse" (GetancError naming
    the file).
    """

    def __init__(self, db, max_hours=12.0, max_ozone_days=1.0, ozone_correction=None, stale="rescan"):
        if stale not in _STALE:
            raise ValueError("stale is 'rescan' or 'refuse', not %r" % (stale,))
        self.db = os.fspath(db)
        self._h = _lib.getanc_archive_open(os.fsencode(self.db))
        if not self._h:
            raise GetancError(_error())
        # The library's messages of this archive's requests, relayed to standard error.
        self._messages = _Messages()
        _lib.getanc_archive_set_message_handler(self._h, self._messages.callback, None)
        for kind, days in ((_KIND_NRT_GRID, max_hours / 24.0), (_KIND_DAILY_OZONE, float(max_ozone_days))):
            if _lib.getanc_archive_set_max_distance(self._h, kind, days) != 0:
                self.close()
                raise ValueError(_error())
        _lib.getanc_archive_set_stale(self._h, _STALE[stale])
        if ozone_correction and _lib.getanc_archive_set_ozone_correction(self._h, os.fsencode(ozone_correction)) != 0:
            self.close()
            raise ValueError(_error())

    @classmethod
    def from_files(cls, paths, **options):
        """An archive of the files named, indexed in memory only (no database file).

        For a chain handed its files per run: each file is read as `getanc index`
        reads it, and chosen and sampled as the files of an index (the same
        values, flags, tiers and reasons); options are those of Archive. A file
        missing, damaged, of no kind known or named twice raises GetancError
        naming it. More files: add_files.
        """
        arch = cls(_MEMORY, **options)
        try:
            arch.add_files(paths)
        except BaseException:
            arch.close()
            raise
        return arch

    def add_files(self, paths):
        """Adds files to an archive of from_files: all of them, or (GetancError naming
        the file refused) none."""
        if isinstance(paths, (str, bytes, os.PathLike)):
            paths = [paths]
        raw = [os.fsencode(p) for p in paths]
        arr = (ctypes.c_char_p * max(len(raw), 1))(*raw)
        if _lib.getanc_archive_add_files(self._h, arr, len(raw), None, None) != 0:
            raise GetancError(_error())

    def close(self):
        # At interpreter exit the module's globals may already be gone.
        if getattr(self, "_h", None) and _lib is not None:
            _lib.getanc_archive_close(self._h)
        self._h = None

    def __del__(self):
        self.close()

    def files(self):
        """The indexed files as a DataFrame (one row a file, ordered by path)."""
        rows = []
        f = _File()
        for k in range(_lib.getanc_archive_file_count(self._h)):
            _lib.getanc_archive_file_get(self._h, k, ctypes.byref(f))
            rows.append({"path": _dec(f.path), "kind": KINDS.get(f.kind, "unreadable"),
                         "parameters": [p for i, p in enumerate(PARAMETERS) if f.parms & (1 << i)],
                         "start_year": f.start_year, "start_day": f.start_day, "start_msec": f.start_msec,
                         "end_year": f.end_year, "end_day": f.end_day, "end_msec": f.end_msec,
                         "rows": f.rows, "cols": f.cols, "data_source": _dec(f.data_source),
                         "error": _dec(f.error), "size": f.size, "mtime_ns": f.mtime_ns,
                         "sha256": _dec(f.sha256)})
        return pd.DataFrame(rows)

    def parameters(self):
        """Names of the parameters that some indexed file holds."""
        held = 0
        f = _File()
        for k in range(_lib.getanc_archive_file_count(self._h)):
            _lib.getanc_archive_file_get(self._h, k, ctypes.byref(f))
            held |= f.parms
        return [p for i, p in enumerate(PARAMETERS) if held & (1 << i)]

    def _parms(self, parms):
        if parms is None or (isinstance(parms, str) and parms == "all"):
            return self.parameters()
        if isinstance(parms, (str, int)):
            parms = [parms]
        out = []
        for p in parms:
            name = PARAMETERS[p] if isinstance(p, (int, np.integer)) else p
            if name not in PARAMETERS:
                raise ValueError("unknown parameter %r (one of %s)" % (p, ", ".join(PARAMETERS)))
            if name not in out:
                out.append(name)
        return out

    def choose(self, parm, time):
        """The files for parameter parm at one time: a dict of files, climatology, reason."""
        year, day, msec = (int(a[0]) for a in _utc_parts([time]))
        c = _Choice()
        code = PARAMETERS.index(self._parms(parm)[0])
        if _lib.getanc_archive_choose(self._h, code, year, day, msec, ctypes.byref(c)) != 0:
            raise GetancError(_error())
        files = [_dec(c.file1)] if c.climatology else [_dec(c.file1), _dec(c.file2), _dec(c.file3)]
        return {"files": files, "climatology": bool(c.climatology), "reason": _dec(c.reason)}

    def _sample_flat(self, lat, lon, year, day, msec, parm, provenance):
        n = lat.size
        val = np.empty(n, dtype=np.float32)
        unc = np.empty(n, dtype=np.float32)
        flag = np.empty(n, dtype=np.int16)
        ids = np.empty(n, dtype=np.int32)
        rc = _lib.getanc_archive_sample(self._h, PARAMETERS.index(parm), n, lat, lon, year, day, msec,
                                        val, unc, flag, ids)
        _relay(self._messages.take())
        if rc < 0:
            raise GetancError(_error())
        # No value where the flag is -1: the library leaves 0 there for a point it
        # could not place (a latitude that is not a number), NaN where no file served.
        none = flag < 0
        val[none] = np.nan
        unc[none] = np.nan
        # Where each value came from and why, per row.
        tier_ids = np.empty(n, dtype=np.int32)
        reason_ids = np.empty(n, dtype=np.int32)
        if _lib.getanc_archive_rows(self._h, n, tier_ids, reason_ids) != 0:
            raise GetancError(_error())
        names = np.array([_dec(_lib.getanc_archive_tier_name(k)) for k in range(6)], dtype=object)
        texts = np.array([_dec(_lib.getanc_archive_reason_get(self._h, k))
                          for k in range(_lib.getanc_archive_reason_count(self._h))] + [""], dtype=object)
        tiers = names[tier_ids] if n else np.zeros(0, dtype=object)
        why = texts[reason_ids] if n else np.zeros(0, dtype=object)
        files = reasons = None
        if provenance:
            c = _Choice()
            files, reasons = [], []
            for k in range(_lib.getanc_archive_choice_count(self._h)):
                _lib.getanc_archive_choice_get(self._h, k, ctypes.byref(c))
                fs = [_dec(c.file1)] if c.climatology else [_dec(c.file1), _dec(c.file2), _dec(c.file3)]
                files.append(";".join(fs))
                reasons.append(_dec(c.reason))
            files = np.array(files + [""], dtype=object)[ids]   # id -1 takes the last, empty
            reasons = np.array(reasons + [""], dtype=object)[ids]
        return val, unc, flag, tiers, why, files, reasons

    def sample(self, lat, lon, time, parms="all", provenance=False):
        """Every parameter of parms at observations (lat, lon, time), each with its own time.

        Returns a DataFrame with lat, lon (in the caller's floating dtype, as
        given), time and, per parameter, its value, "<parm>_uncertainty",
        "<parm>_flag" (flag -1, value and uncertainty NaN where no value was
        produced), "<parm>_tier" (nrt, nrt-nearest, climatology, default or
        none) and "<parm>_reason"; with provenance also "<parm>_files" and
        "<parm>_choice".
        The index is that of lat when lat is a pandas Series. Latitudes are
        -90 to 90; a longitude may be any finite number, brought into the grid
        by whole turns of 360 degrees (725.5 gives the value of 5.5).
        """
        index = lat.index if isinstance(lat, pd.Series) else None
        lat_in, lon_in = _as_given(lat), _as_given(lon)
        lat32 = np.ascontiguousarray(lat_in, dtype=np.float32)
        lon32 = np.ascontiguousarray(lon_in, dtype=np.float32)
        times = _utc_times(time)
        year, day, msec = _parts_of_utc(times)
        if not (lat32.size == lon32.size == year.size):
            raise ValueError("lat, lon and time differ in length: %d, %d, %d" % (lat32.size, lon32.size, year.size))
        cols = {"lat": lat_in, "lon": lon_in, "time": times}
        for p in self._parms(parms):
            val, unc, flag, tiers, why, files, reasons = self._sample_flat(lat32, lon32, year, day, msec, p,
                                                                           provenance)
            cols[p] = val
            cols[p + "_uncertainty"] = unc
            cols[p + "_flag"] = flag
            cols[p + "_tier"] = tiers
            cols[p + "_reason"] = why
            if provenance:
                cols[p + "_files"] = files
                cols[p + "_choice"] = reasons
        df = pd.DataFrame(cols)
        if index is not None:
            df.index = index
        return df

    def sample_swath(self, ds, parms="all", lat=None, lon=None, time=None, provenance=False):
        """A swath: an xarray Dataset with 2-D latitude and longitude and a time per scan line.

        lat, lon, time: names of the variables (found by their usual names when
        not given). Returns a copy of ds with every parameter added as a DataArray
        of the latitudes' shape, with units, and its uncertainty and flag beside it
        (value and uncertainty NaN where the flag is -1).
        """
        import xarray as xr

        def find(name, options):
            if name is not None:
                return name
            for o in options:
                if o in ds.variables:
                    return o
            raise ValueError("no variable among %s in the dataset" % ", ".join(options))

        vlat = ds[find(lat, ("lat", "latitude", "Latitude"))]
        vlon = ds[find(lon, ("lon", "longitude", "Longitude"))]
        vtime = ds[find(time, ("time", "scan_time", "Time"))]
        if vlat.ndim != 2 or vlat.dims != vlon.dims:
            raise ValueError("latitude and longitude must be 2-D on the same dimensions")
        if vtime.ndim != 1 or vtime.dims[0] != vlat.dims[0]:
            raise ValueError("time must be 1-D along the scan lines (%s)" % vlat.dims[0])
        shape = vlat.shape
        t = np.repeat(np.asarray(vtime.values), shape[1])
        table = self.sample(vlat.values.reshape(-1), vlon.values.reshape(-1), t, parms=parms, provenance=provenance)
        out = ds.copy()
        for p in self._parms(parms):
            attrs = {"units": UNITS[p], "long_name": LONG_NAMES[p]}
            out[p] = xr.DataArray(table[p].to_numpy().reshape(shape), dims=vlat.dims, attrs=attrs)
            out[p + "_uncertainty"] = xr.DataArray(table[p + "_uncertainty"].to_numpy().reshape(shape), dims=vlat.dims,
                                                   attrs={"units": UNITS[p], "long_name": "uncertainty of " + LONG_NAMES[p]})
            out[p + "_flag"] = xr.DataArray(table[p + "_flag"].to_numpy().reshape(shape), dims=vlat.dims,
                                            attrs={"flag_values": np.array([-1, 0, 1], dtype=np.int16),
                                                   "flag_meanings": "no_value interpolated default_in_place_of_missing_corners"})
            if provenance:
                out[p + "_files"] = xr.DataArray(table[p + "_files"].to_numpy().reshape(shape), dims=vlat.dims)
        return out
