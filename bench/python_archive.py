"""Archive.sample in Python against the C calls it makes (--points N observations).

A sample set (`getanc make-sample`) is indexed, and N observations (default
1,000,000) at random places, with random times to the millisecond over the
day the set's near-real-time files cover, are given as a time-zone-aware
pandas DatetimeIndex (in another zone than UTC, so that it is converted).
Rows, measured in turns within one process, the median of --repetitions:

  python    Archive.sample(lat, lon, times, parms="press"): the DataFrame
  c_calls   the C calls Archive.sample makes for it (getanc_archive_sample and
            getanc_archive_rows) on arrays prepared beforehand
  c_sample  getanc_archive_sample alone (the matchup through the C API)
  times     the time conversion alone (UTC index, year, day and milliseconds)
  times_old the same as the module made it before (the aware times through an
            array of Timestamps, calendar fields from pandas), for comparison

The ratio python / c_calls is the cost of the Python binding over the C API
in the same run.

    GETANC_LIBRARY=build/libgetanc.so PYTHONPATH=python \\
        /usr/bin/python3 bench/python_archive.py --command build/tools/getanc/getanc
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import getanc
from getanc import archive


def times_old(t):
    """The conversion as the module made it before, for comparison."""
    ts = pd.DatetimeIndex(pd.to_datetime(t, utc=True))
    msec = ((ts - ts.normalize()) // pd.Timedelta(milliseconds=1)).to_numpy()
    parts = (ts.year.to_numpy().astype(np.int16), ts.dayofyear.to_numpy().astype(np.int16), msec.astype(np.int32))
    column = pd.to_datetime(t.to_numpy(), utc=True)
    return parts, column


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--command", required=True, help="the getanc command, to write the sample set")
    ap.add_argument("--points", type=int, default=1000000, help="observations")
    ap.add_argument("--repetitions", type=int, default=5, help="turns (the median is shown)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="getanc-bench-") as tmp:
        data = os.path.join(tmp, "sample")
        subprocess.run([args.command, "make-sample", data], check=True, stdout=subprocess.DEVNULL)
        db = os.path.join(tmp, "index.db")
        archive.index(db, [data])
        rng = np.random.default_rng(11)
        n = args.points
        lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
        lon = rng.uniform(-180, 180, n)
        start = pd.Timestamp("2004-07-18T00:00:00Z").value  # day 200 of 2004
        ns = start + rng.integers(0, 86400000, n) * 1000000
        times = pd.DatetimeIndex(ns.astype("datetime64[ns]"), tz="UTC").tz_convert("Asia/Tokyo")

        with getanc.Archive(db) as arch:
            lat32, lon32 = lat.astype(np.float32), lon.astype(np.float32)
            year, day, msec = archive._parts_of_utc(archive._utc_times(times))
            outs = [np.empty(n, np.float32), np.empty(n, np.float32), np.empty(n, np.int16), np.empty(n, np.int32)]
            rows = [np.empty(n, np.int32), np.empty(n, np.int32)]
            code = getanc.PARAMETERS.index("press")
            c_sample = []  # seconds of getanc_archive_sample in each c_calls

            def c_calls():
                t0 = time.perf_counter()
                rc = archive._lib.getanc_archive_sample(arch._h, code, n, lat32, lon32, year, day, msec, *outs)
                c_sample.append(time.perf_counter() - t0)
                assert rc >= 0, archive._error()
                assert archive._lib.getanc_archive_rows(arch._h, n, *rows) == 0
                arch._messages.take()

            def python():
                return arch.sample(lat, lon, times, parms="press")

            def conversion():
                return archive._parts_of_utc(archive._utc_times(times))

            def conversion_old():
                return times_old(times)

            # The same results both ways before timing.
            table = python()
            c_calls()
            np.testing.assert_array_equal(table["press"].to_numpy().view(np.int32)[outs[2] >= 0],
                                          outs[0].view(np.int32)[outs[2] >= 0])
            (oy, od, om), column = conversion_old()
            for a, b in zip(conversion(), (oy, od, om)):
                np.testing.assert_array_equal(a, b)
            assert table["time"].equals(pd.Series(column, name="time"))

            kinds = (("python", python), ("c_calls", c_calls), ("times", conversion), ("times_old", conversion_old))
            seconds = {k: [] for k, _ in kinds}
            for _ in range(args.repetitions):
                for name, fn in kinds:
                    t0 = time.perf_counter()
                    fn()
                    seconds[name].append(time.perf_counter() - t0)
        seconds["c_sample"] = c_sample[1:]  # the turns only
        kinds += (("c_sample", None),)
        med = {k: statistics.median(v) for k, v in seconds.items()}
        print("Archive.sample, %d observations with their own times (aware DatetimeIndex), press, "
              "median of %d turns" % (n, args.repetitions))
        for name, _ in kinds:
            print("%-10s %8.3f s   %5.2f x c_calls" % (name, med[name], med[name] / med["c_calls"]))
        print("python over c_calls: %.3f s; python over c_sample: %.3f s, %.2f x"
              % (med["python"] - med["c_calls"], med["python"] - med["c_sample"], med["python"] / med["c_sample"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
