"""The Python module against the getanc command: on the sample set written by
`getanc make-sample`, every value, uncertainty and flag that the module returns
equals the command's (both call the library; the command prints round-trip
texts, read back here with the C library's strtof)."""

import ctypes
import os
import subprocess
import sys
import unittest

import numpy as np

import getanc

COMMAND = os.environ["GETANC_COMMAND"]
DATA = os.environ["GETANC_SAMPLE_DIR"]

_libc = ctypes.CDLL(None)
_libc.strtof.restype = ctypes.c_float
_libc.strtof.argtypes = [ctypes.c_char_p, ctypes.c_void_p]


def f32(text):
    return np.float32(_libc.strtof(text.encode(), None))


def data(name):
    return os.path.join(DATA, name)


CLIM = data("climatology.hdf")
MET = [data("met_2004200_06.hdf"), data("met_2004200_12.hdf"), data("met_2004200_18.hdf")]
OZONE = [data("TOMS_EP_ozone_2004199.hdf"), data("TOMS_EP_ozone_2004200.hdf"),
         data("TOMS_EP_ozone_2004201.hdf")]
CORRECTION = data("ozone_correction.nc")


def points(n):
    k = np.arange(n, dtype=np.float64)
    lat = (-90.0 + np.fmod(k * 7.31, 180.0)).astype(np.float32)
    lon = (-180.0 + np.fmod(k * 13.7, 360.0)).astype(np.float32)
    return lat, lon


def command(files, parm, lat, lon, msec=0, oz=""):
    """Runs `getanc sample` on the points; returns (values, uncertainties, flags)."""
    if isinstance(files, str):
        files = [files]
    args = [COMMAND, "sample", "--parm", str(parm), "--date", "2004-200", "--msec", str(msec),
            "--points", "-", "--file1", files[0]]
    if len(files) == 3:
        args += ["--file2", files[1], "--file3", files[2]]
    if oz:
        args += ["--ozone-correction", oz]
    text = "lat,lon\n" + "".join("%r,%r\n" % (float(a), float(b)) for a, b in zip(lat, lon))
    out = subprocess.run(args, input=text, capture_output=True, text=True, check=True).stdout
    rows = [line.split(",") for line in out.splitlines()[1:]]
    for row, a, b in zip(rows, lat, lon):
        assert f32(row[0]) == a and f32(row[1]) == b, "the command moved a point"
    return (np.array([f32(r[2]) for r in rows], dtype=np.float32),
            np.array([f32(r[3]) for r in rows], dtype=np.float32),
            np.array([int(r[4]) for r in rows], dtype=np.int16))


class SameValuesAsTheCommand(unittest.TestCase):
    def check(self, files, parm, n=300, msec=0, oz=""):
        lat, lon = points(n)
        v, u, q = getanc.get_ancillary(lat, lon, 2004, 200, files, parm, msec=msec,
                                       oz_corr_file=oz)
        cv, cu, cq = command(files, parm, lat, lon, msec=msec, oz=oz)
        self.assertEqual(len(cv), n)
        self.assertTrue((q >= 0).all())
        self.assertTrue((v != 0).any())
        np.testing.assert_array_equal(v.view(np.int32), cv.view(np.int32))
        np.testing.assert_array_equal(u.view(np.int32), cu.view(np.int32))
        np.testing.assert_array_equal(q, cq)

    def test_climatology_every_parameter(self):
        for parm in getanc.PARAMETERS:
            with self.subTest(parm=parm):
                self.check(CLIM, parm)

    def test_near_real_time(self):
        cases = [(MET, "z_wind", ""), (MET, "press", ""), (MET, "rel_hum", ""),
                 (OZONE, "ozone", CORRECTION), (OZONE, "ozone", "")]
        for files, parm, oz in cases:
            with self.subTest(parm=parm, oz=oz):
                self.check(files, parm, msec=9 * 3600000, oz=oz)

    def test_more_points_than_one_call_takes(self):
        # 40000 points in a 2-D array: two library calls, the shape kept.
        lat, lon = points(40000)
        v, u, q = getanc.get_ancillary(lat.reshape(200, 200), lon.reshape(200, 200), 2004, 200,
                                       MET, 2, msec=9 * 3600000)
        self.assertEqual(v.shape, (200, 200))
        cv, cu, cq = command(MET, 2, lat, lon, msec=9 * 3600000)
        np.testing.assert_array_equal(v.reshape(-1).view(np.int32), cv.view(np.int32))
        np.testing.assert_array_equal(u.reshape(-1).view(np.int32), cu.view(np.int32))
        np.testing.assert_array_equal(q.reshape(-1), cq)


class Shapes(unittest.TestCase):
    def test_a_scalar_point_gives_scalars(self):
        v, u, q = getanc.get_ancillary(48.86, 2.35, 2004, 200, CLIM, "press")
        av, au, aq = getanc.get_ancillary([48.86], [2.35], 2004, 200, CLIM, "press")
        for scalar, array in ((v, av), (u, au), (q, aq)):
            self.assertEqual(np.ndim(scalar), 0)
            self.assertEqual(scalar.dtype, array.dtype)
            self.assertEqual(scalar, array[0])


def bits(a):
    a = np.asarray(a)
    return a.view(np.int32) if a.dtype == np.float32 else a


class NoValueIsNaN(unittest.TestCase):
    """Flag -1 (a latitude or longitude that is not finite, a latitude beyond a
    pole): value and uncertainty NaN; the other points keep their bits."""

    def test_every_function(self):
        lat, lon = points(60)
        bad = {3: (np.nan, 10.0), 17: (95.0, 10.0), 40: (10.0, np.inf)}
        lat_b, lon_b = lat.copy(), lon.copy()
        for i, (a, b) in bad.items():
            lat_b[i], lon_b[i] = a, b
        good = np.array([i not in bad for i in range(60)])
        with getanc.Sampler() as s:
            calls = {"get_ancillary": getanc.get_ancillary, "Sampler.sample": s.sample}
            for name, f in calls.items():
                for files, parm, msec in ((CLIM, "press", 0), (MET, "z_wind", 9 * 3600000)):
                    with self.subTest(call=name, files=len(files) if isinstance(files, list) else 1):
                        want = f(lat, lon, 2004, 200, files, parm, msec=msec)
                        v, u, q = f(lat_b, lon_b, 2004, 200, files, parm, msec=msec)
                        self.assertEqual(list(np.flatnonzero(q < 0)), sorted(bad))
                        self.assertTrue(np.isnan(v[~good]).all() and np.isnan(u[~good]).all())
                        for g, w in zip((v, u, q), want):
                            np.testing.assert_array_equal(bits(g[good]), bits(w[good]))
                        # Per-point times take the same path to NaN.
                        v2, u2, q2 = f(lat_b, lon_b, 2004, 200, files, parm, msec=np.full(60, msec))
                        np.testing.assert_array_equal(q2, q)
                        np.testing.assert_array_equal(v2, v)  # NaN where v is NaN
                        np.testing.assert_array_equal(u2, u)
            v, u, q = getanc.get_ancillary(np.nan, 2.0, 2004, 200, CLIM, "press")
            self.assertEqual(q, -1)
            self.assertTrue(np.isnan(v) and np.isnan(u))
            self.assertEqual(v.dtype, np.float32)


class TimesAsArrays(unittest.TestCase):
    """day, end_day and msec as arrays broadcast against the points: each point
    exactly as a call with its own time alone."""

    def swath(self, lines, pixels):
        lat, lon = points(lines * pixels)
        return lat.reshape(lines, pixels), lon.reshape(lines, pixels)

    def per_point(self, f, lat, lon, day, end_day, msec, files, parm):
        day, end_day, msec = (np.broadcast_to(a, lat.shape) for a in (day, end_day, msec))
        out = [np.empty(lat.shape, np.float32), np.empty(lat.shape, np.float32), np.empty(lat.shape, np.int16)]
        for idx in np.ndindex(lat.shape):
            got = f(lat[idx], lon[idx], 2004, int(day[idx]), files, parm, end_day=int(end_day[idx]),
                    msec=int(msec[idx]))
            for o, g in zip(out, got):
                o[idx] = g
        return out

    def test_per_line_times_equal_calls_line_by_line(self):
        lat, lon = self.swath(12, 25)
        # Out of time order, some lines sharing a time, on and between the files.
        line_msec = np.array([9, 6, 17.5, 12, 9, 7.25, 18, 6, 15, 9, 11.999, 13], dtype=np.float64) * 3600000
        line_msec = np.round(line_msec).astype(np.int64)
        with getanc.Sampler() as s:
            for name, f in (("get_ancillary", getanc.get_ancillary), ("Sampler.sample", s.sample)):
                for parm in ("press", "rel_hum"):
                    with self.subTest(call=name, parm=parm):
                        v, u, q = f(lat, lon, 2004, 200, MET, parm, msec=line_msec[:, None])
                        self.assertEqual(v.shape, lat.shape)
                        want = [[f(lat[i], lon[i], 2004, 200, MET, parm, msec=int(line_msec[i]))]
                                for i in range(lat.shape[0])]
                        for k, got in enumerate((v, u, q)):
                            line = np.stack([w[0][k] for w in want])
                            np.testing.assert_array_equal(bits(got), bits(line))
                        self.assertTrue((q == 0).mean() > 0.9)
                        self.assertTrue((u > 0).any())

    def test_days_end_days_and_msec_per_point(self):
        lat, lon = self.swath(6, 20)
        # A span that began the day before (dated day 200 before noon), one that
        # ends the next day (dated day 200 from noon on), plain day-200 times.
        day = np.array([199, 200, 200, 199, 200, 200])[:, None]
        end_day = np.array([200, 201, 200, 200, 200, 201])[:, None]
        msec = (np.arange(120).reshape(6, 20) % 7 * 1800000 + 7 * 3600000)
        msec[1] += 6 * 3600000
        msec[5] += 6 * 3600000
        with getanc.Sampler() as s:
            for name, f in (("get_ancillary", getanc.get_ancillary), ("Sampler.sample", s.sample)):
                with self.subTest(call=name):
                    got = f(lat, lon, 2004, day, MET, "m_wind", end_day=end_day, msec=msec)
                    want = self.per_point(f, lat, lon, day, end_day, msec, MET, "m_wind")
                    for g, w in zip(got, want):
                        np.testing.assert_array_equal(bits(g), bits(w))
                    self.assertTrue((got[2] == 0).mean() > 0.9)

    def test_more_points_than_one_request_takes(self):
        lat, lon = points(40000)
        msec = np.where(np.arange(40000) % 3 == 0, 9 * 3600000, 14 * 3600000)
        v, u, q = getanc.get_ancillary(lat, lon, 2004, 200, MET, "press", msec=msec)
        for m in (9 * 3600000, 14 * 3600000):
            sel = msec == m
            wv, wu, wq = getanc.get_ancillary(lat[sel], lon[sel], 2004, 200, MET, "press", msec=m)
            np.testing.assert_array_equal(bits(v[sel]), bits(wv))
            np.testing.assert_array_equal(bits(u[sel]), bits(wu))
            np.testing.assert_array_equal(q[sel], wq)

    def test_refused_times(self):
        lat, lon = self.swath(3, 4)
        with getanc.Sampler() as s:
            for f in (getanc.get_ancillary, s.sample):
                with self.assertRaises(ValueError):  # does not broadcast to (3, 4)
                    f(lat, lon, 2004, 200, MET, "press", msec=np.zeros(3, dtype=np.int32))
                with self.assertRaises(ValueError):
                    f(lat, lon, 2004, 200, MET, "press", msec=np.full((3, 1), 9.5))
                with self.assertRaises(ValueError):
                    f(lat, lon, 2004, np.array([[200], [40000], [200]]), MET, "press", msec=9 * 3600000)
                # One time outside the files: the request of that time fails.
                with self.assertRaises(getanc.GetancError) as e:
                    f(lat, lon, 2004, 200, MET, "press", msec=np.array([[9], [10], [23]]) * 3600000)
                self.assertEqual(e.exception.code, getanc.ERR_TIME)
                with self.assertRaises(getanc.GetancError) as alone:
                    f(lat[2], lon[2], 2004, 200, MET, "press", msec=23 * 3600000)
                self.assertEqual(e.exception.message, alone.exception.message)


class Failures(unittest.TestCase):
    def test_a_wrong_library_path_is_named(self):
        env = dict(os.environ, GETANC_LIBRARY=os.path.join(DATA, "no_such_library.so"))
        r = subprocess.run([sys.executable, "-c", "import getanc"], capture_output=True, text=True, env=env)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("GETANC_LIBRARY=%s: no such file" % env["GETANC_LIBRARY"], r.stderr)
        env["GETANC_LIBRARY"] = CLIM  # a file, but not a library
        r = subprocess.run([sys.executable, "-c", "import getanc"], capture_output=True, text=True, env=env)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("GETANC_LIBRARY=%s: cannot load it" % CLIM, r.stderr)


    def test_failure_carries_the_library_message_and_keeps_stdout_clean(self):
        code = ("import getanc\n"
                "try:\n"
                "    getanc.get_ancillary([1.0], [2.0], 2004, 200, %r, 'press')\n"
                "except getanc.GetancError as e:\n"
                "    import sys; sys.stderr.write(str(e)); print('raised')\n" % data("missing.hdf"))
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           env=os.environ)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "raised\n")
        self.assertIn("****ERROR: get_ancillary: ", r.stderr)
        self.assertIn(data("missing.hdf"), r.stderr)

    def test_argument_errors(self):
        cases = [dict(files=[CLIM, CLIM], parm="press"), dict(files=CLIM, parm="wind"),
                 dict(files=CLIM, parm="press", year=40000)]
        for c in cases:
            with self.subTest(**c), self.assertRaises(ValueError):
                getanc.get_ancillary([1.0], [2.0], c.get("year", 2004), 200, c["files"], c["parm"])
        with self.assertRaises(ValueError):
            getanc.get_ancillary([1.0, 2.0], [2.0], 2004, 200, CLIM, 2)


class Threads(unittest.TestCase):
    """Samplers in threads, each with its own context, and the module-level
    function from several threads at once: every result equals, bit for bit,
    the same request made alone."""

    CASES = [(CLIM, "press", 0, ""), (MET, "z_wind", 9 * 3600000, ""),
             (OZONE, "ozone", 9 * 3600000, CORRECTION), (MET, "rel_hum", 15 * 3600000, "")]

    def expected(self):
        lat, lon = points(400)
        want = []
        for files, parm, msec, oz in self.CASES:
            want.append(getanc.get_ancillary(lat, lon, 2004, 200, files, parm, msec=msec,
                                             oz_corr_file=oz))
        return lat, lon, want

    def run_threads(self, work, n=4):
        import threading
        errors = []

        def guarded(k):
            try:
                work(k)
            except Exception as e:  # reported in the main thread
                errors.append(e)

        threads = [threading.Thread(target=guarded, args=(k,)) for k in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])

    def check_same(self, got, want):
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g.view(np.int32) if g.dtype == np.float32 else g,
                                          w.view(np.int32) if w.dtype == np.float32 else w)

    def test_samplers_in_threads(self):
        lat, lon, want = self.expected()
        results = {}

        def work(k):
            with getanc.Sampler() as s:
                for i in range(40):
                    c = (k + i) % len(self.CASES)
                    files, parm, msec, oz = self.CASES[c]
                    results[(k, i)] = (c, s.sample(lat, lon, 2004, 200, files, parm, msec=msec,
                                                   oz_corr_file=oz))

        self.run_threads(work)
        self.assertEqual(len(results), 160)
        for c, got in results.values():
            self.check_same(got, want[c])

    def test_module_function_in_threads(self):
        lat, lon, want = self.expected()
        results = []

        def work(k):
            for i in range(20):
                c = (k + i) % len(self.CASES)
                files, parm, msec, oz = self.CASES[c]
                results.append((c, getanc.get_ancillary(lat, lon, 2004, 200, files, parm,
                                                        msec=msec, oz_corr_file=oz)))

        self.run_threads(work)
        self.assertEqual(len(results), 80)
        for c, got in results:
            self.check_same(got, want[c])

    def test_errors_carry_category_and_message_per_sampler(self):
        missing = data("missing.hdf")
        with getanc.Sampler() as bad, getanc.Sampler() as good:
            with self.assertRaises(getanc.GetancError) as e:
                bad.sample([1.0], [2.0], 2004, 200, missing, "press")
            self.assertEqual(e.exception.code, getanc.ERR_OPEN)
            self.assertEqual(e.exception.message, str(e.exception))
            self.assertTrue(e.exception.message.startswith(
                "****ERROR: get_ancillary: openHDF: Cannot open file "))
            self.assertIn(missing, e.exception.message)
            self.assertEqual(getanc.error_string(e.exception.code), "file cannot be opened")
            v, _, q = good.sample([1.0], [2.0], 2004, 200, CLIM, "press")
            self.assertEqual(q[0], 0)
        with self.assertRaises(getanc.GetancError) as e:
            getanc.get_ancillary([1.0], [2.0], 2004, 200, MET, "press", msec=0, end_day=200)
        self.assertEqual(e.exception.code, getanc.ERR_TIME)
        with self.assertRaises(ValueError):
            closed = getanc.Sampler()
            closed.close()
            closed.sample([1.0], [2.0], 2004, 200, CLIM, "press")


class SamplerDirectCalls(unittest.TestCase):
    """Sampler.sample sends a point of Python floats and 1-D float32 arrays with
    one time straight to the entry: every such call gives what the general path
    gives (lists, float64 arrays, a read-only or strided copy), bit for bit and
    type for type, and fails the same way."""

    def test_same_results_as_the_general_path(self):
        lat, lon = points(200)
        lat[[5, 77]] = (np.nan, 91.0)  # two points without a value
        with getanc.Sampler() as s:
            for files, parm, msec in ((CLIM, "press", 0), (MET, "z_wind", 9 * 3600000),
                                      (OZONE, "ozone", 3 * 3600000)):
                with self.subTest(parm=parm):
                    want = s.sample(lat.astype(np.float64), lon.astype(np.float64), 2004, 200, files, parm,
                                    msec=msec)
                    self.assertEqual(list(np.flatnonzero(want[2] < 0)), [5, 77])
                    frozen = lat.copy()
                    frozen.flags.writeable = False
                    strided = np.repeat(lon, 2)[::2]
                    for a, b in ((lat, lon), (frozen, lon), (lat, strided)):
                        got = s.sample(a, b, 2004, 200, files, parm, msec=msec)
                        for g, w in zip(got, want):
                            self.assertEqual((type(g), g.dtype, g.shape), (type(w), w.dtype, w.shape))
                            np.testing.assert_array_equal(bits(g), bits(w))
                    # A view that starts inside its array.
                    got = s.sample(lat[50:], lon[50:], 2004, 200, files, parm, msec=msec)
                    for g, w in zip(got, want):
                        np.testing.assert_array_equal(bits(g), bits(w[50:]))
                    for i, f in ((0, s.sample), (5, s.sample), (77, s.sample), (133, s.sample),
                                 (5, getanc.get_ancillary), (133, getanc.get_ancillary)):
                        one = f(float(lat[i]), float(lon[i]), 2004, 200, files, parm, msec=msec)
                        listed = f([float(lat[i])], [float(lon[i])], 2004, 200, files, parm, msec=msec)
                        for g, w, whole in zip(one, listed, want):
                            self.assertEqual((type(g), np.ndim(g)), (type(w[0]), 0))
                            self.assertEqual(bits(g), bits(w[0]))
                            self.assertEqual(bits(g), bits(whole[i]))
            # A Python float that is not a float32 is rounded as numpy rounds it.
            x = 45.123456789
            self.assertEqual(bits(s.sample(x, 10.0, 2004, 200, CLIM, "press")[0]),
                             bits(s.sample(np.float32(x), 10.0, 2004, 200, CLIM, "press")[0]))

    def test_a_list_of_names_changed_between_calls(self):
        # The Sampler keeps its last request's names: a list changed in place is a new request.
        files = [CLIM]
        with getanc.Sampler() as s, getanc.Sampler() as fresh:
            for lat, lon in ((40.5, 20.25), (np.full(4, 40.5, np.float32), np.full(4, 20.25, np.float32))):
                first = s.sample(lat, lon, 2004, 200, files, "press", msec=9 * 3600000)
                files[:] = MET
                got = s.sample(lat, lon, 2004, 200, files, "press", msec=9 * 3600000)
                want = fresh.sample(lat, lon, 2004, 200, MET, "press", msec=9 * 3600000)
                self.assertFalse(np.array_equal(bits(first[0]), bits(want[0])))
                for g, w in zip(got, want):
                    np.testing.assert_array_equal(bits(g), bits(w))
                files[:] = [CLIM]

    def test_out_arrays(self):
        lat, lon = points(300)
        lat[7] = np.nan
        with getanc.Sampler() as s:
            out = (np.empty(100, np.float32), np.empty(100, np.float32), np.empty(100, np.int16))
            for k in range(3):  # the same arrays again, over other points
                a, b = lat[100 * k:100 * (k + 1)], lon[100 * k:100 * (k + 1)]
                want = s.sample(a, b, 2004, 200, MET, "press", msec=9 * 3600000)
                got = s.sample(a, b, 2004, 200, MET, "press", msec=9 * 3600000, out=out)
                self.assertTrue(all(g is o for g, o in zip(got, out)))
                for g, w in zip(got, want):
                    np.testing.assert_array_equal(bits(g), bits(w))
            # Points the general path takes (a list, a 2-D array) fill out arrays as well.
            grid = (np.empty((2, 3), np.float32), np.empty((2, 3), np.float32), np.empty((2, 3), np.int16))
            got = s.sample(lat[:6].reshape(2, 3), lon[:6].reshape(2, 3), 2004, 200, CLIM, "press", out=grid)
            want = s.sample(lat[:6], lon[:6], 2004, 200, CLIM, "press")
            for g, w in zip(got, want):
                np.testing.assert_array_equal(bits(g.reshape(-1)), bits(w))
            bad = [(out[0], out[1]), (out[0], out[1], out[2].astype(np.int32)),
                   (out[0][:50], out[1][:50], out[2][:50]),
                   (np.empty(200, np.float32)[::2], out[1], out[2])]
            for o in bad:
                with self.subTest(out=[(a.dtype, a.shape) for a in o]), self.assertRaises(ValueError):
                    s.sample(lat[:100], lon[:100], 2004, 200, CLIM, "press", out=o)

    def test_failures_and_refusals(self):
        missing = data("missing.hdf")
        with getanc.Sampler() as s:
            for lat, lon in ((1.0, 2.0), (np.ones(3, np.float32), np.ones(3, np.float32))):
                with self.subTest(points=np.size(lat)), self.assertRaises(getanc.GetancError) as e:
                    s.sample(lat, lon, 2004, 200, missing, "press")
                self.assertEqual(e.exception.code, getanc.ERR_OPEN)
                self.assertIn(missing, e.exception.message)
            with self.assertRaises(getanc.GetancError) as e:
                getanc.get_ancillary(1.0, 2.0, 2004, 200, missing, "press")
            self.assertEqual(e.exception.code, getanc.ERR_OPEN)
            self.assertIn(missing, e.exception.message)
            self.assertTrue(any(missing in m for m in e.exception.messages))
            # A code beyond 16 bits is refused, not wrapped round into press (65538 = 2 + 65536).
            for parm in (65538, -32769):
                with self.subTest(parm=parm), self.assertRaises(ValueError):
                    s.sample(1.0, 2.0, 2004, 200, CLIM, parm)
            with self.assertRaises(ValueError):
                s.sample(np.ones(3, np.float32), np.ones(2, np.float32), 2004, 200, CLIM, "press")
            v, u, q = s.sample(np.ones(0, np.float32), np.ones(0, np.float32), 2004, 200, CLIM, "press")
            self.assertEqual((v.shape, u.dtype, q.dtype), ((0,), np.float32, np.int16))


if __name__ == "__main__":
    unittest.main()
