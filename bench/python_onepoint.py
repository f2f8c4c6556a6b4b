"""The one-point call from Python: Sampler.sample and get_ancillary on one point
of Python floats, against the bare ctypes call of the same request and, with
--c-bench, the C benchmark's one-point requests, in turns within one run.

Rows (cached requests on the sample set of `getanc make-sample`; medians of
--repetitions turns of --calls calls each):

  sampler/nrt, sampler/clim   Sampler.sample(lat, lon, 2004, 200, files, parm, msec=...)
  classic/nrt                 getanc.get_ancillary(...) (the default context, its lock
                              and message handler around each call)
  ctypes/nrt                  getanc_sample through ctypes with every argument made
                              beforehand: the least a ctypes call of this entry costs
  c/...                       with --c-bench: the C benchmark's cached one-point rows
                              (getanc_bench, its own grids), run between the turns

    GETANC_LIBRARY=build/libgetanc.so PYTHONPATH=python /usr/bin/python3 \\
        bench/python_onepoint.py --command build/tools/getanc/getanc \\
        [--c-bench build-bench/bench/getanc_bench]
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import getanc

HOUR = 3600000
C_ROWS = ("Cached/nrt/press/180x360/scan/1", "Cached/clim/press/180x360/scan/1")


def timed(fn, calls):
    t0 = time.perf_counter()
    fn(calls)
    return (time.perf_counter() - t0) / calls


def c_rows(path):
    """Nanoseconds per call of the C benchmark's one-point rows."""
    flt = "^(%s)$" % "|".join(C_ROWS)
    out = subprocess.run([path, "--benchmark_filter=" + flt, "--benchmark_format=json",
                          "--benchmark_min_time=0.2"], check=True, capture_output=True, text=True).stdout
    rows = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        rows[b["name"]] = b["real_time"] * scale
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--command", help="the getanc command, to write the sample set")
    ap.add_argument("--sample-dir", help="a sample set written by `getanc make-sample`")
    ap.add_argument("--c-bench", help="getanc_bench, for the C one-point rows")
    ap.add_argument("--calls", type=int, default=200000, help="calls per turn")
    ap.add_argument("--repetitions", type=int, default=5, help="turns (the median is shown)")
    args = ap.parse_args()
    tmp = None
    data = args.sample_dir
    if data is None:
        if args.command is None:
            ap.error("--command or --sample-dir is needed")
        tmp = tempfile.TemporaryDirectory(prefix="getanc-bench-")
        data = tmp.name
        subprocess.run([args.command, "make-sample", data], check=True, stdout=subprocess.DEVNULL)
    met = [os.path.join(data, "met_2004200_%02d.hdf" % h) for h in (6, 12, 18)]
    clim = os.path.join(data, "climatology.hdf")

    s = getanc.Sampler()
    sample = s.sample
    classic = getanc.get_ancillary
    bare = getanc.library["getanc_sample"]  # a function object of its own, no argument types
    bare.restype = ctypes.c_int32
    buf = np.zeros(4, np.float32)
    flag = np.zeros(1, np.int16)
    ptr = [ctypes.c_void_p(buf.ctypes.data + 4 * k) for k in range(4)] + [ctypes.c_void_p(flag.ctypes.data)]
    ctx = ctypes.c_void_p(s._ctx)
    names = [os.fsencode(f) for f in met]

    def sampler_nrt(calls):
        for _ in range(calls):
            sample(45.2, 10.3, 2004, 200, met, "press", msec=9 * HOUR)

    def sampler_clim(calls):
        for _ in range(calls):
            sample(45.2, 10.3, 2004, 200, clim, "press")

    def classic_nrt(calls):
        for _ in range(calls):
            classic(45.2, 10.3, 2004, 200, met, "press", msec=9 * HOUR)

    def ctypes_nrt(calls):
        n1, n2, n3 = names
        a, b, v, u, q = ptr
        for _ in range(calls):
            bare(ctx, a, b, 1, 2004, 200, 200, 32400000, n1, n2, n3, b"", 2, v, u, q)

    kinds = (("sampler/nrt", sampler_nrt), ("sampler/clim", sampler_clim), ("classic/nrt", classic_nrt),
             ("ctypes/nrt", ctypes_nrt))
    buf[:2] = (45.2, 10.3)
    for _, fn in kinds:
        fn(10)  # files read, caches filled
    assert flag[0] == 0 and sample(45.2, 10.3, 2004, 200, met, "press", msec=9 * HOUR)[0] == buf[2]
    seconds = {k: [] for k, _ in kinds}
    c_ns = {}
    for _ in range(args.repetitions):
        for name, fn in kinds:
            seconds[name].append(timed(fn, args.calls))
        if args.c_bench:
            for row, ns in c_rows(args.c_bench).items():
                c_ns.setdefault(row, []).append(ns)
    s.close()
    med = {k: statistics.median(v) * 1e6 for k, v in seconds.items()}
    print("One-point calls from Python (cached, sample set), median of %d turns of %d calls"
          % (args.repetitions, args.calls))
    for name, _ in kinds:
        print("%-14s %7.3f us   %5.2f x ctypes/nrt" % (name, med[name], med[name] / med["ctypes/nrt"]))
    for row, v in c_ns.items():
        ns = statistics.median(v)
        print("c %-40s %7.1f ns   sampler/nrt %.0f x" % (row, ns, med["sampler/nrt"] * 1e3 / ns))
    if tmp is not None:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
