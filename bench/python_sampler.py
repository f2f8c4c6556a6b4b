"""Sampler throughput from Python threads on 1,000-point calls (or --points N).

Each thread has a getanc.Sampler of its own and samples cached near-real-time
press (three files of the sample set, 09:00 between the 06:00 and 12:00 files)
in calls of 1,000 points, for a fixed time. Printed per point set and thread
count: points per second of all threads together, the time of one call, the
scaling over one thread of the same run, the goal (0.8 x threads), the same
calls with out= arrays given again on every call, and beside them the floor:
the same calls made as bare ctypes calls (arguments converted once, outputs
reused), the most any ctypes binding could get from the library here.

Point sets: "scattered" (uniform over the sphere: each call's points lie far
apart, the library's part of a call is long) and "scan" (a swath walked point
after point: the library's part is short, the per-call cost of Python shows).

    GETANC_LIBRARY=build/libgetanc.so PYTHONPATH=python \\
        /usr/bin/python3 bench/python_sampler.py --command build/tools/getanc/getanc

--sample-dir DIR takes a sample set already written by `getanc make-sample`;
--points N makes calls of N points.
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import getanc

POINTS = 1000  # points per call (--points)
HOUR = 3600000


def point_sets(calls):
    n = calls * POINTS
    rng = np.random.default_rng(7)
    scattered = (np.degrees(np.arcsin(rng.uniform(-1, 1, n))).astype(np.float32),
                 rng.uniform(-180, 180, n).astype(np.float32))
    k = np.arange(n, dtype=np.float64)
    scan = ((-89.0 + np.fmod(k * 0.0131, 178.0)).astype(np.float32),
            (-180.0 + np.fmod(k * 0.0277, 360.0)).astype(np.float32))
    return {"scattered": scattered, "scan": scan}


def run_threads(nthreads, seconds, body):
    """Runs body(stop_time) -> calls in nthreads threads started together;
    returns (calls of all threads, wall seconds)."""
    counts = []
    ready = threading.Barrier(nthreads + 1)
    stop = [0.0]

    def thread():
        prepared = body()
        ready.wait()
        ready.wait()
        counts.append(prepared(stop[0]))

    threads = [threading.Thread(target=thread) for _ in range(nthreads)]
    for t in threads:
        t.start()
    ready.wait()
    start = time.perf_counter()
    stop[0] = start + seconds
    ready.wait()
    for t in threads:
        t.join()
    return sum(counts), time.perf_counter() - start


def sampler_body(files, lat, lon, chunks):
    def body():
        s = getanc.Sampler()
        s.sample(lat[:POINTS], lon[:POINTS], 2004, 200, files, "press", msec=9 * HOUR)

        def loop(stop):
            calls = 0
            while time.perf_counter() < stop:
                j = (calls % chunks) * POINTS
                s.sample(lat[j:j + POINTS], lon[j:j + POINTS], 2004, 200, files, "press", msec=9 * HOUR)
                calls += 1
            s.close()
            return calls
        return loop
    return body


def sampler_out_body(files, lat, lon, chunks):
    """As sampler_body, with out= arrays given again on every call."""
    def body():
        s = getanc.Sampler()
        out = (np.empty(POINTS, np.float32), np.empty(POINTS, np.float32), np.empty(POINTS, np.int16))
        s.sample(lat[:POINTS], lon[:POINTS], 2004, 200, files, "press", msec=9 * HOUR, out=out)

        def loop(stop):
            calls = 0
            while time.perf_counter() < stop:
                j = (calls % chunks) * POINTS
                s.sample(lat[j:j + POINTS], lon[j:j + POINTS], 2004, 200, files, "press", msec=9 * HOUR, out=out)
                calls += 1
            s.close()
            return calls
        return loop
    return body


def floor_body(files, lat, lon, chunks):
    fn = getanc.library["getanc_sample"]  # a function object of its own
    vp, i16 = ctypes.c_void_p, ctypes.c_int16
    fn.restype = ctypes.c_int32
    fn.argtypes = [vp, vp, vp, i16, i16, i16, i16, ctypes.c_int32] + [ctypes.c_char_p] * 4 + [i16, vp, vp, vp]
    names = [os.fsencode(f) for f in files]

    def body():
        s = getanc.Sampler()
        out = [np.empty(POINTS, np.float32), np.empty(POINTS, np.float32), np.empty(POINTS, np.int16)]
        v, u, q = (a.ctypes.data for a in out)
        ptrs = [(lat[j * POINTS:].ctypes.data, lon[j * POINTS:].ctypes.data) for j in range(chunks)]
        ctx = s._ctx
        fn(ctx, ptrs[0][0], ptrs[0][1], POINTS, 2004, 200, 200, 9 * HOUR, names[0], names[1], names[2], b"", 2,
           v, u, q)

        def loop(stop, outputs=out):  # the outputs live as long as the loop
            calls = 0
            while time.perf_counter() < stop:
                a, b = ptrs[calls % chunks]
                fn(ctx, a, b, POINTS, 2004, 200, 200, 9 * HOUR, names[0], names[1], names[2], b"", 2, v, u, q)
                calls += 1
            s.close()
            return calls
        return loop
    return body


def main():
    global POINTS
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--command", help="the getanc command, to write the sample set")
    ap.add_argument("--sample-dir", help="a sample set written by `getanc make-sample`")
    ap.add_argument("--seconds", type=float, default=1.0, help="time of one measurement")
    ap.add_argument("--repetitions", type=int, default=3, help="measurements per row (the median is shown)")
    ap.add_argument("--points", type=int, default=1000, help="points per call (at most 32767)")
    args = ap.parse_args()
    POINTS = args.points
    tmp = None
    data = args.sample_dir
    if data is None:
        if args.command is None:
            ap.error("--command or --sample-dir is needed")
        tmp = tempfile.TemporaryDirectory(prefix="getanc-bench-")
        data = tmp.name
        subprocess.run([args.command, "make-sample", data], check=True, stdout=subprocess.DEVNULL)
    files = [os.path.join(data, "met_2004200_%02d.hdf" % h) for h in (6, 12, 18)]

    cores = len(os.sched_getaffinity(0))
    counts = [n for n in (1, 2, 4) if n <= cores]
    chunks = 64
    print("Sampler, %d-point calls, press near-real-time (cached), %d cores usable, median of %d x %.1f s"
          % (POINTS, cores, args.repetitions, args.seconds))
    print("%-10s %7s %12s %10s %8s %6s   %12s %8s   %12s %8s" % ("points", "threads", "points/s", "per call",
                                                                 "scaling", "goal", "out= pts/s", "scaling",
                                                                 "floor pts/s", "scaling"))
    for name, (lat, lon) in point_sets(chunks).items():
        base = {}
        for n in counts:
            row = {}
            for kind, make in (("sampler", sampler_body), ("out", sampler_out_body), ("floor", floor_body)):
                rates = []
                for _ in range(args.repetitions):
                    calls, wall = run_threads(n, args.seconds, make(files, lat, lon, chunks))
                    rates.append(calls * POINTS / wall)
                row[kind] = statistics.median(rates)
                base.setdefault(kind, row[kind])
            print("%-10s %7d %10.1f M %8.1f us %8.2f %6.1f   %10.1f M %8.2f   %10.1f M %8.2f"
                  % (name, n, row["sampler"] / 1e6, n * POINTS / row["sampler"] * 1e6,
                     row["sampler"] / base["sampler"], 0.8 * n, row["out"] / 1e6, row["out"] / base["out"],
                     row["floor"] / 1e6, row["floor"] / base["floor"]))
        sys.stdout.flush()
    if tmp is not None:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
