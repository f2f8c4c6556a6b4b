"""The getanc command on the sample set written by `getanc make-sample`, its
outputs read back with Python's csv and json modules, netCDF4 and xarray:
longitudes taken as any finite number and brought into the grid by whole turns,
in sample, map and matchup alike; matchup's input columns keeping their type;
index --jobs giving the index of one job, with a progress line on a terminal only."""

import csv
import io
import json
import math
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile

COMMAND = os.environ["GETANC_COMMAND"]
SAMPLE = os.environ["GETANC_SAMPLE_DIR"]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


def run(args, stdin=None):
    return subprocess.run([COMMAND] + args, input=stdin, capture_output=True, text=True)


def rows(text):
    # The matchup's CSV starts with a comment line of the run's record.
    return list(csv.DictReader(line for line in io.StringIO(text) if not line.startswith("#")))


# A longitude as given and one of its turns inside -180..180 (the sample grids), worked by
# hand; all of them exact in single precision, in which the library takes them.
TURNS = [("725.5", "5.5"), ("365.5", "5.5"), ("-540.25", "179.75"), ("-354.5", "5.5"),
         ("1e6", "280"), ("-1000000", "80"), ("1000000.25", "280.25"), ("-725.5", "-5.5")]
LATS = ["30", "-20.5", "61"]


def longitudes():
    clim = os.path.join(SAMPLE, "climatology.hdf")
    met = [os.path.join(SAMPLE, "met_2004200_%02d.hdf" % h) for h in (0, 6, 12)]
    requests = {
        "climatology": ["--parm", "press", "--file1", clim, "--date", "2004-200"],
        "near-real-time": ["--parm", "z_wind", "--file1", met[0], "--file2", met[1], "--file3", met[2],
                           "--date", "2004-200", "--time", "03:00"],
    }
    for mode, req in requests.items():
        # The same points once by --point and once through a points file.
        for how in ("--point", "--points"):
            out = {}
            for side in (0, 1):
                pts = [(lat, t[side]) for lat in LATS for t in TURNS]
                if how == "--point":
                    args = [a for lat, lon in pts for a in ("--point", "%s,%s" % (lat, lon))]
                    r = run(["sample"] + req + args + ["--format", "csv"])
                else:
                    text = "lat,lon\n" + "".join("%s,%s\n" % p for p in pts)
                    r = run(["sample"] + req + ["--points", "-", "--format", "csv"], stdin=text)
                check(r.returncode == 0, "sample %s %s side %d: exit %d: %s" % (mode, how, side, r.returncode, r.stderr))
                out[side] = rows(r.stdout)
            if len(out[0]) != len(LATS) * len(TURNS) or len(out[1]) != len(out[0]):
                check(False, "sample %s %s: %d and %d rows" % (mode, how, len(out[0]), len(out[1])))
                continue
            check(sum(r["flag"] == "0" for r in out[1]) > len(out[1]) // 2, "sample %s: mostly interpolated" % mode)
            for a, b in zip(out[0], out[1]):
                same = (a["value"], a["uncertainty"], a["flag"]) == (b["value"], b["uncertainty"], b["flag"])
                check(same, "sample %s %s: lon %s gives %s, its turn %s gives %s" %
                      (mode, how, a["lon"], (a["value"], a["flag"]), b["lon"], (b["value"], b["flag"])))
    # Values that differ between the points show that the field varies, so that equal values mean something.
    check(len({r["value"] for r in out[1]}) > 3, "the field varies between the points")

    # A longitude single precision cannot hold is refused with the reason, not sampled as infinity.
    r = run(["sample"] + requests["climatology"] + ["--point", "30,1e40"])
    check(r.returncode == 2 and "1e40" in r.stderr, "sample lon 1e40: exit %d: %s" % (r.returncode, r.stderr))

    # map: a region moved by whole turns draws the same figure, byte for byte.
    tmp = tempfile.mkdtemp(prefix="getanc-commands-")
    for base, turned in [("20,65,170,-170", "20,65,530,550"), ("20,65,170,-170", "20,65,-1270,-1250"),
                         ("-30,30,280,300", "-30,30,1e6,1000020")]:
        figures = []
        for k, region in enumerate((base, turned)):
            png = os.path.join(tmp, "map%d.png" % k)
            r = run(["map"] + requests["climatology"] + ["--region", region, "--png", png])
            check(r.returncode == 0, "map --region %s: exit %d: %s" % (region, r.returncode, r.stderr))
            figures.append(open(png, "rb").read() if r.returncode == 0 else b"")
        check(figures[0] and figures[0] == figures[1], "map --region %s draws the figure of %s" % (turned, base))

    # matchup: the same observations at both longitudes, from the index of the sample set.
    db = os.path.join(tmp, "index.db")
    r = run(["index", SAMPLE, "--db", db])
    check(r.returncode == 0, "index: %s" % r.stderr)
    obs = os.path.join(tmp, "obs.csv")
    with open(obs, "w") as f:
        f.write("side,lat,lon,time\n")
        for side in (0, 1):
            for lat in LATS:
                for t in TURNS:
                    f.write("%d,%s,%s,2004-07-18T04:30:00Z\n" % (side, lat, t[side]))
    r = run(["matchup", "--db", db, "--points", obs, "--parm", "press,ozone"])
    check(r.returncode == 0, "matchup: exit %d: %s" % (r.returncode, r.stderr))
    got = rows(r.stdout)
    half = len(LATS) * len(TURNS)
    check(len(got) == 2 * half, "matchup: %d rows" % len(got))
    cols = ["press", "press_uncertainty", "press_flag", "ozone", "ozone_uncertainty", "ozone_flag"]
    check(sum(r["ozone_flag"] == "0" for r in got) > half, "matchup: mostly interpolated")
    for a, b in zip(got[:half], got[half:]):
        check([a[c] for c in cols] == [b[c] for c in cols],
              "matchup: lon %s gives %s, its turn %s gives %s" %
              (a["lon"], [a[c] for c in cols], b["lon"], [b[c] for c in cols]))
    with open(obs, "w") as f:
        f.write("lat,lon,time\n30,1e40,2004-07-18T04:30:00Z\n")
    r = run(["matchup", "--db", db, "--points", obs, "--parm", "press"])
    check(r.returncode != 0 and "line 2" in r.stderr and "1e40" in r.stderr,
          "matchup lon 1e40: exit %d: %s" % (r.returncode, r.stderr))
    return tmp, db


# Input columns for matchup: name, cells of the two rows, the type JSON gives them and the
# values, netCDF's type (None where JSON's is null: the fill value there).
COLUMNS = [
    ("station", ["A1", "7"], str, ["A1", "7"], "str"),
    ("sst", ["8.1029", ""], float, [8.1029, None], "float64"),
    ("code", ["007", "+12"], int, [7, 12], "int64"),
    ("count", ["", "-3"], int, [None, -3], "int64"),
    ("mixed", ["1", "2.5"], float, [1, 2.5], "float64"),
    ("forms", [".5", "1e5"], float, [0.5, 1e5], "float64"),
    ("huge", ["123456789012345678901", "-5."], float, [123456789012345678901, -5.0], "float64"),
    ("blank", ["", ""], str, ["", ""], "str"),
    ("words", ["nan", "1"], str, ["nan", "1"], "str"),
    ("beyond", ["1e400", "2"], str, ["1e400", "2"], "str"),
    ("hex", ["0x10", "3"], str, ["0x10", "3"], "str"),
]


def column_types(tmp, db):
    import netCDF4
    import numpy as np
    import xarray as xr

    obs = os.path.join(tmp, "columns.csv")
    with open(obs, "w") as f:
        f.write(",".join(["lat", "lon", "time"] + [c[0] for c in COLUMNS]) + "\n")
        for k, place in enumerate(["30,5.5", "-20,100"]):
            f.write(place + ",2004-07-18T04:30:00Z," + ",".join(c[1][k] for c in COLUMNS) + "\n")
    base = ["matchup", "--db", db, "--points", obs, "--parm", "press"]

    # CSV: every field as it was read.
    r = run(base)
    check(r.returncode == 0, "matchup csv: %s" % r.stderr)
    got = rows(r.stdout)
    for name, cells, *_ in COLUMNS:
        check([g[name] for g in got] == cells, "csv %s: %s" % (name, [g[name] for g in got]))

    r = run(base + ["--format", "json"])
    check(r.returncode == 0, "matchup json: %s" % r.stderr)
    table = json.loads(r.stdout)["rows"]
    for name, cells, kind, values, _ in COLUMNS:
        got = [row[name] for row in table]
        # A column of reals keeps an integer's token as written (1, not 1.0).
        kinds = (int, float) if kind is float else (kind,)
        ok = all((v is None and g is None) or (v is not None and type(g) in kinds and g == v)
                 for g, v in zip(got, values))
        check(ok, "json %s: %r, expected %r" % (name, got, values))
    check([row["lat"] for row in table] == [30, -20] and [row["lon"] for row in table] == [5.5, 100],
          "json lat, lon as numbers: %s" % [(row["lat"], row["lon"]) for row in table])
    check(type(table[0]["press"]) is float and table[0]["press_flag"] in (0, 1), "json press: %s" % table[0])
    # The numbers' text as written, where JSON holds it.
    for token in ('"sst": 8.1029,', '"code": 7,', '"code": 12,', '"forms": 1e5,', '"forms": 0.5,',
                  '"huge": 123456789012345678901,', '"huge": -5,', '"count": null,'):
        check(token in r.stdout, "json text %s in %s" % (token, r.stdout))

    nc = os.path.join(tmp, "columns.nc")
    r = run(base + ["--format", "netcdf", "-o", nc])
    check(r.returncode == 0, "matchup netcdf: %s" % r.stderr)
    with netCDF4.Dataset(nc) as ds:
        for name, cells, kind, values, nctype in COLUMNS:
            var = ds.variables[name]
            data = var[:]
            if nctype == "str":
                check(var.dtype is str and list(data) == cells, "netCDF %s: %s %s" % (name, var.dtype, list(data)))
                continue
            check(var.dtype == np.dtype(nctype), "netCDF %s is %s, not %s" % (name, var.dtype, nctype))
            mask = np.ma.getmaskarray(data)
            for k, v in enumerate(values):
                if v is None:
                    check(mask[k], "netCDF %s[%d] is the fill value: %s" % (name, k, data[k]))
                else:
                    check(not mask[k] and data[k] == (float(v) if nctype == "float64" else v), "netCDF %s[%d]: %s, expected %s" % (name, k, data[k], v))
    with xr.open_dataset(nc) as ds:
        check(ds["code"].dtype == np.int64 and ds["code"].values.tolist() == [7, 12], "xarray code: %s" % ds["code"])
        check(ds["sst"].dtype == np.float64 and ds["sst"].values[0] == 8.1029 and math.isnan(ds["sst"].values[1]),
              "xarray sst: %s" % ds["sst"].values)
        check(math.isnan(ds["count"].values[0]) and ds["count"].values[1] == -3, "xarray count: %s" % ds["count"].values)
        check(ds["station"].values.tolist() == ["A1", "7"], "xarray station: %s" % ds["station"].values)


def run_on_terminal(args):
    """Runs the command with its standard error on a pseudo-terminal; returns the exit code and what it wrote there."""
    master, slave = pty.openpty()
    p = subprocess.Popen([COMMAND] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    text = b""
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal is gone once the command has ended
            break
        if not chunk:
            break
        text += chunk
    os.close(master)
    return p.wait(), text.decode("utf-8", "replace")


def index_jobs(tmp):
    # 31 files: three copies of the sample set (each with its unreadable correction
    # file) and a 6-hourly file cut short.
    folder = os.path.join(tmp, "many")
    for k in range(3):
        shutil.copytree(SAMPLE, os.path.join(folder, "set%d" % k))
    with open(os.path.join(SAMPLE, "met_2004200_06.hdf"), "rb") as f:
        whole = f.read()
    with open(os.path.join(folder, "cut.hdf"), "wb") as f:
        f.write(whole[:len(whole) // 3])
    lists = {}
    for jobs in ("1", "4"):
        db = os.path.join(tmp, "jobs%s.db" % jobs)
        r = run(["index", folder, "--db", db, "--jobs", jobs])
        check(r.returncode == 0 and "31 files: 31 read (4 of them unreadable)" in r.stderr,
              "index --jobs %s: exit %d: %s" % (jobs, r.returncode, r.stderr))
        # Off a terminal, no progress line.
        check("\r" not in r.stderr and "files read" not in r.stderr, "index --jobs %s off a terminal: %r" % (jobs, r.stderr))
        r = run(["index", "--db", db, "--list"])
        check(r.returncode == 0, "index --list: %s" % r.stderr)
        lists[jobs] = r.stdout
    check(lists["1"] == lists["4"], "--list of --jobs 1 and --jobs 4:\n%s\n%s" % (lists["1"], lists["4"]))
    got = rows(lists["4"])
    check(len(got) == 31 and sum(g["kind"] == "unreadable" for g in got) == 4, "the list: %s" % lists["4"])
    cut = [g for g in got if g["path"].endswith("cut.hdf")]
    check(len(cut) == 1 and cut[0]["kind"] == "unreadable" and cut[0]["error"], "the cut file: %s" % cut)

    # On a terminal: the progress line, redrawn in place, up to every file read, then the summary on a line of its own.
    code, text = run_on_terminal(["index", folder, "--db", os.path.join(tmp, "tty.db"), "--jobs", "4"])
    check(code == 0, "index on a terminal: exit %d: %s" % (code, text))
    check("\rgetanc index: [" in text and "] 31/31 files read" in text, "progress on a terminal: %r" % text)
    check(text.rstrip().splitlines()[-1].startswith("getanc index: 31 files: 31 read"), "summary last: %r" % text)
    r = run(["index", folder, "--db", os.path.join(tmp, "zero.db"), "--jobs", "0"])
    check(r.returncode == 2 and "--jobs" in r.stderr, "--jobs 0: exit %d: %s" % (r.returncode, r.stderr))


def main():
    tmp, db = longitudes()
    column_types(tmp, db)
    index_jobs(tmp)
    if failures:
        print("%d failures" % len(failures), file=sys.stderr)
        return 1
    print("command outputs: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
