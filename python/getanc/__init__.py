"""Python access to the getanc library through ctypes and numpy.

    import getanc
    values, uncert, flags = getanc.get_ancillary(lat, lon, 2004, 200, "clim.hdf", "press")
    values, uncert, flags = getanc.get_ancillary(lat, lon, 2004, 200,
                                                 ["f00.hdf", "f06.hdf", "f12.hdf"], 2,
                                                 msec=3 * 3600000)
    # a swath: one time per scan line (lat, lon of shape (lines, pixels))
    values, uncert, flags = getanc.get_ancillary(lat, lon, 2004, 200, files, "press",
                                                 msec=line_msec[:, None])

    with getanc.Sampler() as s:          # a context of its own: one per thread
        values, uncert, flags = s.sample(lat, lon, 2004, 200, "clim.hdf", "press")

Values and uncertainties are NaN where the flag is -1 (no value).

Parameters, their units and the defaults used where all four grid corners of a
file are missing:

    0 z_wind   zonal wind             m/s    default 6     valid -40 to 40
    1 m_wind   meridional wind        m/s    default 6     valid -40 to 40
    2 press    surface pressure       hPa    default 1013  valid 850 to 1084
    3 p_water  precipitable water     kg/m2  default 50    valid 0 to 200
    4 ozone    total ozone            DU     default 360   valid 80 to 600
    5 rel_hum  relative humidity      %      default 80    valid 0 to 100

The library is found through the environment variable GETANC_LIBRARY (a path;
when set it must name a loadable library), then at the path the library was
installed with (`make install`), then beside this module, then by the system's
search ("libgetanc.so.0").

The library's messages reach Python through its message handler: a failed call
raises GetancError with the library's error category (code) and message; the
messages of a call that succeeds are written to standard error. The library
runs without the GIL; get_ancillary may be called from any thread (its calls
take turns on the library's default context), while Samplers, each with a
context and cache of its own, sample in parallel.
"""

import ctypes
import ctypes.util
import os
import sys
import threading

import numpy as np

__all__ = ["GetancError", "Sampler", "get_ancillary", "gregor", "julian", "anc_get_time", "err_msg",
           "error_string", "PARAMETERS", "MAX_POINTS_PER_CALL", "INFORMATION", "WARNING", "ERROR",
           "ERR_ARGUMENT", "ERR_OPEN", "ERR_LAYOUT", "ERR_TIME", "ERR_OZONE", "ERR_MEMORY",
           "ERR_INTERNAL", "library"]

PARAMETERS = ("z_wind", "m_wind", "press", "p_water", "ozone", "rel_hum")
MAX_POINTS_PER_CALL = 32767  # npts is int16

# Severities of the library's messages and categories of its failures (getanc.h).
INFORMATION, WARNING, ERROR = 1, 2, 3
(ERR_ARGUMENT, ERR_OPEN, ERR_LAYOUT, ERR_TIME, ERR_OZONE, ERR_MEMORY,
 ERR_INTERNAL) = range(1, 8)


class GetancError(RuntimeError):
    """A failed request: `code` is the library's error category (ERR_...),
    `message` its message (str(e)), `messages` every message of the call."""

    def __init__(self, message, code=ERR_INTERNAL, messages=()):
        super().__init__(message)
        self.message = message
        self.code = code
        self.messages = list(messages)


# ---------------------------------------------------------------------------
# Finding and binding the library

def _installed_path():
    """The library's path recorded by `make install`, or None."""
    try:
        from . import _installed  # written at install time
    except ImportError:
        return None
    return getattr(_installed, "LIBRARY", None)


def _load_first(names, failure, none_found=None):
    """The first of names that loads; paths that do not exist are passed over.
    When none loads, OSError with failure followed by the loaders' reasons (or
    none_found when there is no reason to give)."""
    errors = []
    for name in names:
        if os.sep in name and not os.path.exists(name):
            continue
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            errors.append(str(e))
    raise OSError(failure + "; ".join(errors or ([none_found] if none_found else [])))


def _load():
    env = os.environ.get("GETANC_LIBRARY")
    if env:
        # An explicit choice is never replaced by another library.
        if not os.path.exists(env):
            raise OSError("GETANC_LIBRARY=%s: no such file" % env)
        try:
            return ctypes.CDLL(env)
        except OSError as e:
            raise OSError("GETANC_LIBRARY=%s: cannot load it: %s" % (env, e)) from None
    names = []
    installed = _installed_path()
    if installed:
        names.append(installed)
    here = os.path.dirname(os.path.abspath(__file__))
    names += [os.path.join(here, "libgetanc.so"), os.path.join(here, "libgetanc.so.0")]
    found = ctypes.util.find_library("getanc")
    names += ["libgetanc.so.0"] + ([found] if found else [])
    return _load_first(names, "cannot load the getanc library (install it, or set GETANC_LIBRARY to its path): ",
                       "libgetanc.so.0 not found")


library = _load()

_f32p = np.ctypeslib.ndpointer(dtype=np.float32, flags="C_CONTIGUOUS")
_i16p = np.ctypeslib.ndpointer(dtype=np.int16, flags="C_CONTIGUOUS")
_entry = library.get_ancillary
_entry.restype = ctypes.c_int32
_entry.argtypes = [_f32p, _f32p, ctypes.c_int16, ctypes.c_int16, ctypes.c_int16, ctypes.c_int16,
                   ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                   ctypes.c_char_p, ctypes.c_int16, _f32p, _f32p, _i16p]
library.gregor.restype = None
library.gregor.argtypes = [ctypes.c_int16, ctypes.c_int16, ctypes.POINTER(ctypes.c_int16),
                           ctypes.POINTER(ctypes.c_int16)]
library.julian_.restype = None
library.julian_.argtypes = [ctypes.POINTER(ctypes.c_double * 2), ctypes.POINTER(ctypes.c_double)]
library.anc_get_time.restype = ctypes.c_int32
library.anc_get_time.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_double),
                                 ctypes.POINTER(ctypes.c_double)]

_Handler = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
library.getanc_set_message_handler.restype = None
library.getanc_set_message_handler.argtypes = [_Handler, ctypes.c_void_p]
library.getanc_last_error.restype = ctypes.c_int
library.getanc_last_error.argtypes = []
library.getanc_last_message.restype = ctypes.c_char_p
library.getanc_last_message.argtypes = []
library.getanc_error_string.restype = ctypes.c_char_p
library.getanc_error_string.argtypes = [ctypes.c_int]
library.getanc_context_new.restype = ctypes.c_void_p
library.getanc_context_new.argtypes = []
library.getanc_context_free.restype = None
library.getanc_context_free.argtypes = [ctypes.c_void_p]
library.getanc_context_set_message_handler.restype = None
library.getanc_context_set_message_handler.argtypes = [ctypes.c_void_p, _Handler, ctypes.c_void_p]
library.getanc_context_last_error.restype = ctypes.c_int
library.getanc_context_last_error.argtypes = [ctypes.c_void_p]
library.getanc_context_last_message.restype = ctypes.c_char_p
library.getanc_context_last_message.argtypes = [ctypes.c_void_p]
_context_entry = library.getanc_sample
_context_entry.restype = ctypes.c_int32
_context_entry.argtypes = [ctypes.c_void_p] + _entry.argtypes


# ---------------------------------------------------------------------------
# Library messages and errors

def _text(raw):
    return raw.decode("utf-8", "replace") if raw else ""


def error_string(code):
    """The library's description of an error category."""
    return _text(library.getanc_error_string(code))


class _Messages:
    """The messages of one call, collected by a handler."""

    def __init__(self):
        self.items = []
        self.callback = _Handler(self._on_message)

    def _on_message(self, severity, text, user_data):
        self.items.append((severity, _text(text)))

    def take(self):
        items, self.items = self.items, []
        return items


def _relay(items):
    """Writes the messages of a call to standard error, one a line."""
    for _, text in items:
        sys.stderr.write(text + "\n")


# ---------------------------------------------------------------------------
# Requests

# The sampling entries as the module calls them: every array by its address, so
# that a call converts no array beyond taking its address. Private function
# objects: `library`'s own keep their argument types.
_vp, _i16, _i32, _cp = ctypes.c_void_p, ctypes.c_int16, ctypes.c_int32, ctypes.c_char_p
_request_types = [_vp, _vp, _i16, _i16, _i16, _i16, _i32, _cp, _cp, _cp, _cp, _i16, _vp, _vp, _vp]
_raw_classic = library["get_ancillary"]
_raw_classic.restype = _i32
_raw_classic.argtypes = _request_types
_raw_context = library["getanc_sample"]
_raw_context.restype = _i32
_raw_context.argtypes = [_vp] + _request_types
try:
    _raw_times = library["getanc_sample_times"]
    _raw_times.restype = _i32
    _raw_times.argtypes = [_vp, _vp, _vp, ctypes.c_size_t, _i16, _vp, _vp, _vp, _cp, _cp, _cp, _cp,
                           _i16, _vp, _vp, _vp]
except AttributeError:  # a library older than this module
    _raw_times = None

_F32, _I16 = np.dtype(np.float32), np.dtype(np.int16)
_char_at = ctypes.c_char.from_buffer
_addressof = ctypes.addressof
_byref = ctypes.byref
_ndarray = np.ndarray

# The context entry without argument types, for the common calls (one point, or
# float32 arrays with one time): ctypes then converts nothing through Python
# (a third of the cost of a one-point call). Every argument is given in a form
# that needs no conversion: pointers as ctypes objects, numbers as Python ints
# already checked to fit their C types (passed as C int, whose low bits are the
# int16 the entry reads), names as bytes.
_bare_context = library["getanc_sample"]
_bare_context.restype = _i32
_NAN32 = np.float32("nan")


def _address(a):
    """The address of the first element of a C-contiguous array."""
    if a.size and a.flags.writeable:
        return _addressof(_char_at(a))  # a third of the time of a.ctypes.data
    return a.ctypes.data


def _name(path):
    if path is None:
        return b""
    return os.fsencode(path)


def _parm(parm):
    if isinstance(parm, str):
        if parm not in PARAMETERS:
            raise ValueError("unknown parameter %r (one of %s)" % (parm, ", ".join(PARAMETERS)))
        return PARAMETERS.index(parm)
    # A code beyond 16 bits would reach the library wrapped round into another one.
    return _ranged("parm", parm, -32768, 32767)


def _ranged(name, value, lo, hi):
    if type(value) is int and lo <= value <= hi:
        return value
    if np.size(value) != 1:
        raise ValueError("%s: one value is expected here" % name)
    value = int(value)
    if not lo <= value <= hi:
        raise ValueError("%s %d is outside %d to %d" % (name, value, lo, hi))
    return value


def _names(files):
    if isinstance(files, (str, bytes, os.PathLike)):
        files = [files]
    files = list(files)
    if len(files) == 1:
        return _name(files[0]), b"", b""
    if len(files) == 3:
        return tuple(_name(f) for f in files)
    raise ValueError("files: one climatology file or three near-real-time files")


# The encoded file names and parameter code of the requests seen lately.
_requests = {}


def _request(files, parm, oz_corr_file):
    """(name1, name2, name3, correction file name, parameter code) of a request."""
    try:
        key = (tuple(files) if type(files) is list else files, parm, oz_corr_file)
        known = _requests.get(key)
    except TypeError:  # something unhashable: worked out every time
        key = known = None
    if known is None:
        known = _names(files) + (_name(oz_corr_file), _parm(parm))
        if key is not None:
            if len(_requests) >= 256:
                _requests.clear()
            _requests[key] = known
    return known


def _time_array(name, value, shape, dtype, lo, hi):
    """value broadcast to the points' shape, flat, of dtype (a copy only where
    broadcasting or the dtype asks for one)."""
    a = np.asarray(value)
    if a.dtype.kind == "f" and a.size and not np.array_equal(a, np.trunc(a)):
        raise ValueError("%s: whole numbers are expected" % name)
    if a.dtype.kind not in "iuf":
        raise ValueError("%s: numbers are expected, not %s" % (name, a.dtype))
    if a.size:
        for v in (a.min(), a.max()):
            if not lo <= v <= hi:
                raise ValueError("%s %d is outside %d to %d" % (name, v, lo, hi))
    try:
        b = np.broadcast_to(a.astype(dtype, copy=False), shape)
    except ValueError:
        raise ValueError("%s of shape %s does not broadcast to the points' shape %s"
                         % (name, a.shape, shape)) from None
    return np.ascontiguousarray(b).reshape(-1)


def _sample(target, lat, lon, year, day, files, parm, end_day, msec, oz_corr_file):
    """Samples through target.call (one request: get_ancillary's arguments, every
    array by its address) or target.call_times (getanc_sample_times' after the
    context), each giving (status, messages); target.last() -> (code, message)
    describes a failure."""
    lat32 = np.ascontiguousarray(lat, _F32)
    lon32 = np.ascontiguousarray(lon, _F32)
    shape = lat32.shape
    if shape != lon32.shape:
        raise ValueError("lat and lon differ in shape: %s and %s" % (shape, lon32.shape))
    # ascontiguousarray makes a scalar an array of one point.
    scalar = shape == (1,) and np.ndim(lat) == 0 and np.ndim(lon) == 0
    if len(shape) != 1:
        lat32, lon32 = lat32.reshape(-1), lon32.reshape(-1)
    n = lat32.size
    name1, name2, name3, oz, parm = _request(files, parm, oz_corr_file)
    year = _ranged("year", year, -32768, 32767)
    values = np.empty(n, _F32)
    uncert = np.empty(n, _F32)
    flags = np.empty(n, _I16)
    one_time = (type(day) is int and type(msec) is int and (end_day is None or type(end_day) is int)) or \
        (np.ndim(day) == 0 and np.ndim(msec) == 0 and np.ndim(end_day) == 0)
    if one_time and n <= MAX_POINTS_PER_CALL:
        day = _ranged("day", day, -32768, 32767)
        end = day if end_day is None else _ranged("end_day", end_day, -32768, 32767)
        msec = _ranged("msec", msec, -2**31, 2**31 - 1)
        status, items = target.call(_address(lat32), _address(lon32), n, year, day, end, msec,
                                    name1, name2, name3, oz, parm, _address(values),
                                    _address(uncert), _address(flags))
    else:
        if _raw_times is None:
            raise GetancError("the getanc library in use (%s) has no getanc_sample_times: more than "
                              "%d points or times as arrays need a newer one"
                              % (getattr(library, "_name", "?"), MAX_POINTS_PER_CALL), ERR_ARGUMENT)
        days = _time_array("day", day, shape, np.int16, -32768, 32767)
        ends = None if end_day is None else _time_array("end_day", end_day, shape, np.int16, -32768, 32767)
        msecs = _time_array("msec", msec, shape, np.int32, -2**31, 2**31 - 1)
        status, items = target.call_times(_address(lat32), _address(lon32), n, year, _address(days),
                                          None if ends is None else _address(ends), _address(msecs),
                                          name1, name2, name3, oz, parm, _address(values),
                                          _address(uncert), _address(flags))
    if status != 0:
        code, message = target.last()
        raise GetancError(message or "get_ancillary failed", code, [t for _, t in items])
    if items:
        _relay(items)
    _no_value(values, uncert, flags)
    if scalar:
        return values[0], uncert[0], flags[0]
    if len(shape) != 1:
        return values.reshape(shape), uncert.reshape(shape), flags.reshape(shape)
    return values, uncert, flags


_STRIDE4 = (4,)


def _no_value(values, uncert, flags):
    """NaN where the flag is -1 (the library writes 0 there). A flag of -1 is
    the one with a byte 0xff, and finding that byte in a copy of the flags takes
    the GIL throughout (numpy's argmin lets it go and take it again, which
    costs other threads their turn); the points themselves are then found exactly."""
    if b"\xff" in flags.tobytes():
        none = flags < 0
        values[none] = np.nan
        uncert[none] = np.nan


# The classic calls share the library's default context: one at a time, each
# with its own collection of messages.
_classic_lock = threading.Lock()
_classic_messages = _Messages()
# The classic entry and the handler's setter without argument types (as
# _bare_context), and one point's buffers (lat, lon, value, uncertainty; flag).
_bare_classic = library["get_ancillary"]
_bare_classic.restype = _i32
_bare_set_handler = library["getanc_set_message_handler"]
_bare_set_handler.restype = None
_classic_point = (np.zeros(4, _F32), np.zeros(1, _I16))
_classic_point += tuple(_byref(_char_at(_classic_point[0], 4 * k)) for k in range(4)) + \
    (_byref(_char_at(_classic_point[1])),)


class _Classic:
    """The default context as the target of _sample."""

    @staticmethod
    def _run(fn, args):
        library.getanc_set_message_handler(_classic_messages.callback, None)
        try:
            status = fn(*args)
        finally:
            library.getanc_set_message_handler(_Handler(), None)
        return status, _classic_messages.take()

    @staticmethod
    def call(*args):
        return _Classic._run(_raw_classic, args)

    @staticmethod
    def call_times(*args):
        return _Classic._run(_raw_times, (None,) + args)

    @staticmethod
    def last():
        return library.getanc_last_error(), _text(library.getanc_last_message())


def get_ancillary(lat, lon, year, day, files, parm, end_day=None, msec=0, oz_corr_file=""):
    """Samples parameter `parm` at the points lat, lon.

    lat, lon: degrees, scalars or arrays of one shape. A longitude may be any
    finite number: it is brought into the grid by whole turns of 360 degrees
    (725.5, 365.5 and 5.5 give the same value, on grids from -180 to 180 and
    from 0 to 360 alike). Latitudes are -90 to 90.
    year, day: the observation's year and day of the year (1 to 366; every
    year divisible by 4 is a leap year).
    files: one climatology file (a path, or a sequence of one): climatology
    mode, the month's mean grid; or three near-real-time files in time order:
    near-real-time mode, interpolated in time between the two that bracket the
    observation.
    parm: a name or code, 0 z_wind (m/s), 1 m_wind (m/s), 2 press (hPa),
    3 p_water (kg/m2), 4 ozone (DU), 5 rel_hum (%).
    msec: the time of day in milliseconds after 0 h UTC (0 to 86399999).
    end_day: the day on which an observation span that starts on `day` ends
    (default `day`). When it differs, a time before 12:00 belongs to end_day,
    a time from 12:00 on to day; an end_day below day lies in the next year.
    day, end_day and msec may be arrays that broadcast to the points' shape
    (numpy rules: msec[:, None] gives each scan line of a 2-D swath its
    time); the library then samples the points of each distinct time in one
    request, the times in time order, each point exactly as a call with its
    time alone would.
    oz_corr_file: a netCDF-4 ozone correction file; used only for near-real-
    time ozone from files whose "Data Source" is N7TOMS, EPTOMS or AURAOMI,
    ignored otherwise ("" for none).

    Returns (values, uncertainties, flags): numpy arrays of the points' shape
    (float32, float32, int16), or numpy scalars for a scalar point. Values are
    in the parameter's unit. The uncertainty is |v1 - v2|, the distance between
    the two files' values at the point, in near-real-time mode; it is 0 in
    climatology mode, when one file serves both times, and where only one of
    the two values was valid. Flags: 0 a value from the grid, 1 all four grid
    corners of a file were missing and the parameter's default took their
    place (in near-real-time mode the default is then weighed against the
    other file's value, and the uncertainty is their distance), -1 no value:
    the value and the uncertainty are then NaN (a point whose latitude or
    longitude is not finite, or that lies beyond a pole). Any number of
    points; more than 32767 of one time go in successive requests. Raises
    GetancError with the library's error category and message when a call
    fails, ValueError for arguments it cannot send. Safe from any thread: the
    calls take turns on the library's default context.
    """
    _classic_lock.acquire()
    try:
        # One point of Python floats with one time given as ints in range goes
        # straight to the entry, as in Sampler.sample.
        if (type(lat) is float and type(lon) is float and type(year) is int and type(day) is int
                and type(msec) is int and end_day is None and -32768 <= year <= 32767
                and -32768 <= day <= 32767 and -2147483648 <= msec <= 2147483647):
            name1, name2, name3, oz, code = _request(files, parm, oz_corr_file)
            point, flag, a_lat, a_lon, a_value, a_uncert, a_flag = _classic_point
            point[0] = lat
            point[1] = lon
            _bare_set_handler(_classic_messages.callback, None)
            try:
                status = _bare_classic(a_lat, a_lon, 1, year, day, day, msec, name1, name2, name3, oz, code,
                                       a_value, a_uncert, a_flag)
            finally:
                _bare_set_handler(None, None)
            items = _classic_messages.take()
            if status != 0:
                code, message = _Classic.last()
                raise GetancError(message or "get_ancillary failed", code, [t for _, t in items])
            if items:
                _relay(items)
            if flag.item(0) < 0:
                return _NAN32, _NAN32, flag[0]
            return point[2], point[3], flag[0]
        return _sample(_Classic, lat, lon, year, day, files, parm, end_day, msec, oz_corr_file)
    finally:
        _classic_lock.release()


class _ClosedOnExit:
    """A with block over an object that holds library state: close() at its end,
    exceptions passed on."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Sampler(_ClosedOnExit):
    """A library context of its own (its own cache of grids, file times, error
    state and messages), freed by close() or at the end of a with block.

    Samplers in different threads sample in parallel; one Sampler used from
    several threads serves them one at a time.
    """

    def __init__(self):
        self._ctx = library.getanc_context_new()
        if not self._ctx:
            raise MemoryError("getanc_context_new failed")
        self._ctx_arg = ctypes.c_void_p(self._ctx)  # the context as _bare_context takes it
        self._memo = (None, None, None, None, None)  # the last request (_remember)
        self._out = (None, None, None, 0)  # the out arrays last given, their length and addresses
        self._lock = threading.Lock()
        self._messages = _Messages()
        library.getanc_context_set_message_handler(self._ctx, self._messages.callback, None)
        # One point's coordinates and results, and their addresses, for one-point calls.
        # (byref objects are passed as they are; c_void_p ones are converted on each call.)
        point, flag = np.zeros(4, _F32), np.zeros(1, _I16)  # lat, lon, value, uncertainty; flag
        self._point = (point, flag) + tuple(_byref(_char_at(point, 4 * k)) for k in range(4)) + \
            (_byref(_char_at(flag)),)

    # The target of _sample: this Sampler's context.
    def call(self, *args):
        return _raw_context(self._ctx, *args), self._messages.take()

    def call_times(self, *args):
        return _raw_times(self._ctx, *args), self._messages.take()

    def last(self):
        return (library.getanc_context_last_error(self._ctx),
                _text(library.getanc_context_last_message(self._ctx)))

    def sample(self, lat, lon, year, day, files, parm, end_day=None, msec=0, oz_corr_file="", out=None):
        """As get_ancillary, on this Sampler's context (any finite longitude,
        brought into the grid by whole turns of 360 degrees).

        out: optional (values, uncertainties, flags) arrays to write the results
        into and return, of the points' shape, C-contiguous, float32, float32
        and int16, not overlapping lat or lon; reusing them spares a call its
        allocations (the Sampler holds on to the arrays it was last given until
        it is given others or closed).
        """
        lock = self._lock  # acquire and release: a third cheaper than a with block
        lock.acquire()
        try:
            ctx = self._ctx_arg
            if ctx is None:
                raise ValueError("the Sampler is closed")
            # The common calls go straight to the entry: one time given as ints in
            # range, and one point as Python floats or 1-D float32 arrays of one
            # length (the general path would pass them unchanged too). The
            # results are those of the general path, bit for bit and type for type.
            if (type(year) is int and type(day) is int and type(msec) is int and end_day is None
                    and -32768 <= year <= 32767 and -32768 <= day <= 32767
                    and -2147483648 <= msec <= 2147483647):
                if type(lat) is float and type(lon) is float and out is None:
                    memo = self._memo
                    if parm is memo[1] and oz_corr_file is memo[2] and type(files) is memo[3] and files == memo[0]:
                        name1, name2, name3, oz, code = memo[4]
                    else:
                        name1, name2, name3, oz, code = self._remember(files, parm, oz_corr_file)
                    point, flag, a_lat, a_lon, a_value, a_uncert, a_flag = self._point
                    point[0] = lat
                    point[1] = lon
                    status = _bare_context(ctx, a_lat, a_lon, 1, year, day, day, msec, name1, name2,
                                           name3, oz, code, a_value, a_uncert, a_flag)
                    if status or self._messages.items:
                        self._finish(status)
                    if flag.item(0) < 0:  # a Python int compares in a tenth of the time
                        return _NAN32, _NAN32, flag[0]
                    return point[2], point[3], flag[0]
                if (type(lat) is _ndarray and type(lon) is _ndarray and lat.dtype is _F32
                        and lon.dtype is _F32 and lat.strides == _STRIDE4 and lon.strides == _STRIDE4):
                    n = lat.shape[0]
                    if 0 < n <= MAX_POINTS_PER_CALL and lon.shape[0] == n:
                        try:
                            a_lat, a_lon = _byref(_char_at(lat)), _byref(_char_at(lon))
                        except (TypeError, ValueError):  # read-only: the general path
                            pass
                        else:
                            memo = self._memo
                            if (parm is memo[1] and oz_corr_file is memo[2] and type(files) is memo[3]
                                    and files == memo[0]):
                                name1, name2, name3, oz, code = memo[4]
                            else:
                                name1, name2, name3, oz, code = self._remember(files, parm, oz_corr_file)
                            if out is None:
                                values = np.empty(n, _F32)
                                uncert = np.empty(n, _F32)
                                flags = np.empty(n, _I16)
                                a_values, a_uncert, a_flags = (_byref(_char_at(values)), _byref(_char_at(uncert)),
                                                               _byref(_char_at(flags)))
                            else:
                                given = self._out
                                if not (out[0] is given[0] and out[1] is given[1] and out[2] is given[2]
                                        and n == given[3]):
                                    given = self._take_out(out, (n,))
                                values, uncert, flags, _, a_values, a_uncert, a_flags = given
                            status = _bare_context(ctx, a_lat, a_lon, n, year, day, day, msec, name1,
                                                   name2, name3, oz, code, a_values, a_uncert, a_flags)
                            if status or self._messages.items:
                                self._finish(status)
                            _no_value(values, uncert, flags)
                            return values, uncert, flags
            result = _sample(self, lat, lon, year, day, files, parm, end_day, msec, oz_corr_file)
            if out is None:
                return result
            targets = self._take_out(out, np.shape(result[0]))[:3]
            for target, r in zip(targets, result):
                target[...] = r
            return targets
        finally:
            lock.release()

    def _take_out(self, out, shape):
        """The out arrays checked against the points' shape, with their
        addresses as the entry takes them, kept as the last ones given."""
        try:
            values, uncert, flags = out
        except (TypeError, ValueError):
            raise ValueError("out: three arrays (values, uncertainties, flags) are expected") from None
        for a, dtype, name in ((values, _F32, "values"), (uncert, _F32, "uncertainties"), (flags, _I16, "flags")):
            if not (type(a) is _ndarray and a.dtype == dtype and a.shape == tuple(shape)
                    and a.flags.c_contiguous and a.flags.writeable):
                raise ValueError("out: %s must be a writeable C-contiguous %s array of shape %s"
                                 % (name, dtype, tuple(shape)))
        n = values.size
        if n:
            self._out = (values, uncert, flags, n if len(shape) == 1 else -1, _byref(_char_at(values)),
                         _byref(_char_at(uncert)), _byref(_char_at(flags)))
            return self._out
        return values, uncert, flags, 0, None, None, None

    def _remember(self, files, parm, oz_corr_file):
        """The encoded request (as _request), kept as this Sampler's last one
        when its parts cannot change behind its back: the names a str or a
        list of str (a copy kept, compared by value), the parameter a str or
        int and the correction file a str (compared by identity)."""
        known = _request(files, parm, oz_corr_file)
        kind = type(files)
        if (type(parm) in (str, int) and type(oz_corr_file) is str
                and (kind is str or (kind is list and all(type(f) is str for f in files)))):
            self._memo = (files if kind is str else list(files), parm, oz_corr_file, kind, known)
        return known

    def _finish(self, status):
        """After a call straight to the entry: GetancError when it failed, else
        its messages to standard error."""
        messages = self._messages
        if status != 0:
            code, message = self.last()
            raise GetancError(message or "get_ancillary failed", code, [t for _, t in messages.take()])
        if messages.items:
            _relay(messages.take())

    def close(self):
        """Frees the context and all it holds."""
        with self._lock:
            if self._ctx:
                library.getanc_context_free(self._ctx)
                self._ctx = None
                self._ctx_arg = None
                self._out = (None, None, None, 0)

    def __del__(self):
        ctx, self._ctx = getattr(self, "_ctx", None), None
        if ctx and library is not None:
            library.getanc_context_free(ctx)


# ---------------------------------------------------------------------------
# Calendar and file times

def gregor(day_of_year, year):
    """(month, day of month) of day_of_year of year, by the library's calendar."""
    month, mday = ctypes.c_int16(), ctypes.c_int16()
    library.gregor(day_of_year, year, ctypes.byref(month), ctypes.byref(mday))
    return month.value, mday.value


def julian(packed_date, packed_time=0.0):
    """Julian date of yyyymmdd and hhmmss.sss (packed as numbers)."""
    arg = (ctypes.c_double * 2)(packed_date, packed_time)
    out = ctypes.c_double()
    library.julian_(ctypes.byref(arg), ctypes.byref(out))
    return out.value


def anc_get_time(path):
    """(start, end) Julian dates of an ancillary file; GetancError on failure."""
    start, end = ctypes.c_double(), ctypes.c_double()
    with _classic_lock:
        if library.anc_get_time(_name(path), ctypes.byref(start), ctypes.byref(end)) != 0:
            raise GetancError(err_msg(), library.getanc_last_error())
    return start.value, end.value


def err_msg():
    """The library's ERR_MSG: the text of the last failure below the entry point."""
    raw = ctypes.string_at(ctypes.addressof(ctypes.c_char.in_dll(library, "ERR_MSG")), 1024)
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def __getattr__(name):
    # getanc.Archive (matchups from an archive index) loads the archive library on first use.
    if name == "Archive":
        from .archive import Archive
        return Archive
    raise AttributeError("module 'getanc' has no attribute %r" % name)
