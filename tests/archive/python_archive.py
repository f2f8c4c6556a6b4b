"""getanc.Archive and getanc.dask on the sample set written by `getanc make-sample`:
the index, matchups equal to get_ancillary calls made by hand with the chosen
files, the swath form, and a Dask LocalCluster of two worker processes giving the
same table as one process."""

import os
import sys
import tempfile

import numpy as np
import pandas as pd

import getanc
import getanc.dask
from getanc import archive

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


def observations(n, seed):
    rng = np.random.default_rng(seed)
    start = pd.Timestamp("2004-07-17T12:00:00Z")
    # Three days around the sample day, many observations sharing a time.
    minutes = np.sort(rng.integers(0, 72 * 60, size=n // 4))
    times = start + pd.to_timedelta(np.repeat(minutes, 4)[:n], unit="min")
    return pd.DataFrame({"station": ["s%05d" % k for k in range(n)],
                         "lat": rng.uniform(-85, 85, n).astype(np.float32),
                         "lon": rng.uniform(-180, 180, n).astype(np.float32),
                         "time": times})


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype == object or b.dtype == object:
        return a.tolist() == b.tolist()
    return np.array_equal(a, b, equal_nan=True)


def main():
    sample_dir = os.environ["GETANC_SAMPLE_DIR"]
    tmp = tempfile.mkdtemp(prefix="getanc-py-archive-")
    db = os.path.join(tmp, "index.db")
    st = archive.index(db, [sample_dir])
    check(st["read"] == st["seen"] and st["seen"] >= 10, "first index reads every file: %s" % st)
    st = archive.index(db, sample_dir)
    check(st["read"] == 0 and st["unchanged"] == st["seen"], "second index reads nothing: %s" % st)

    arch = getanc.Archive(db)
    files = arch.files()
    check(set(files["kind"]) >= {"climatology", "nrt_grid", "daily_ozone", "unreadable"}, "kinds: %s" % set(files["kind"]))
    check(arch.parameters() == list(getanc.PARAMETERS), "parameters: %s" % arch.parameters())

    obs = observations(400, 1)
    parms = ["press", "ozone", "z_wind"]
    table = arch.sample(obs["lat"], obs["lon"], obs["time"], parms=parms, provenance=True)
    check(list(table.columns[:3]) == ["lat", "lon", "time"], "columns: %s" % list(table.columns))
    for p in parms:
        modes = set()
        tiers = set(table[p + "_tier"])
        for i in range(len(obs)):
            t = obs["time"].iloc[i]
            ch = arch.choose(p, t)
            modes.add(ch["climatology"])
            msec = (t - t.normalize()) // pd.Timedelta(milliseconds=1)
            v, u, q = getanc.get_ancillary(obs["lat"].values[i:i + 1], obs["lon"].values[i:i + 1], t.year,
                                           t.dayofyear, ch["files"], p, msec=int(msec))
            tier, why = table[p + "_tier"].iloc[i], table[p + "_reason"].iloc[i]
            if "nearest file" in ch["reason"]:
                # The nearest file's own value; the uncertainty the change from
                # the file beside it that the reason names.
                beside = ch["reason"].split("the change from ", 1)[1]
                vb, _, qb = getanc.get_ancillary(obs["lat"].values[i:i + 1], obs["lon"].values[i:i + 1], t.year,
                                                 t.dayofyear, [beside] * 3, p, msec=int(msec))
                # Unknown where only the neighbour's corners are missing.
                u = np.full(1, np.nan, dtype=np.float32) if (qb[0] == 1 and q[0] == 0) else np.abs(v - vb)
                check(tier == ("default" if q[0] == 1 else "nrt-nearest"), "%s observation %d: tier %s" % (p, i, tier))
                check(" h after the file" in why or " h before the file" in why, "%s: nearest reason %r" % (p, why))
            elif ch["climatology"]:
                check(tier == "climatology" and why == ch["reason"], "%s observation %d: %s %r" % (p, i, tier, why))
            else:
                check(tier == ("default" if q[0] == 1 else "nrt"), "%s observation %d: tier %s" % (p, i, tier))
            if not (same(v, table[p].values[i:i + 1]) and same(u, table[p + "_uncertainty"].values[i:i + 1])
                    and same(q, table[p + "_flag"].values[i:i + 1])):
                check(False, "%s observation %d: %s %s %s against %s" % (p, i, v, u, q, table.iloc[i].to_dict()))
                break
            if table[p + "_files"].iloc[i] != ";".join(ch["files"]) or table[p + "_choice"].iloc[i] != ch["reason"]:
                check(False, "%s observation %d: provenance %r" % (p, i, table[p + "_files"].iloc[i]))
                break
        # Met grids: the nearest file within 12 h of the archive's ends, the
        # climatology beyond; ozone days: every time within a day of one.
        want = {"nrt", "nrt-nearest"} | ({"climatology"} if p != "ozone" else set())
        check(tiers >= want and tiers <= want | {"default"}, "%s: tiers %s" % (p, tiers))
        check(modes == ({True, False} if p != "ozone" else {False}), "%s: files or the climatology: %s" % (p, modes))
        check((table[p + "_flag"] == 0).mean() > 0.5, "%s: mostly interpolated values" % p)

    # Ozone corrected through a correction file, as get_ancillary corrects it.
    oz_corr = os.path.join(sample_dir, "ozone_correction.nc")
    with getanc.Archive(db, ozone_correction=oz_corr) as corrected:
        few = obs.iloc[::40]
        ct = corrected.sample(few["lat"], few["lon"], few["time"], parms="ozone")
        changed = 0
        for i in range(len(few)):
            t = few["time"].iloc[i]
            ch = corrected.choose("ozone", t)
            msec = (t - t.normalize()) // pd.Timedelta(milliseconds=1)
            v, u, q = getanc.get_ancillary(few["lat"].values[i:i + 1], few["lon"].values[i:i + 1], t.year, t.dayofyear,
                                           ch["files"], "ozone", msec=int(msec),
                                           oz_corr_file="" if ch["climatology"] else oz_corr)
            check(same(v, ct["ozone"].values[i:i + 1]) and same(q, ct["ozone_flag"].values[i:i + 1]),
                  "corrected ozone observation %d" % i)
            changed += int(ct["ozone"].values[i] != table["ozone"].values[i * 40])
        check(changed > 0, "the correction changes ozone values")

    # The swath form: 2-D latitudes and longitudes, one time per scan line.
    import xarray as xr
    scans, pixels = 6, 5
    lat2 = np.linspace(30, 40, scans * pixels, dtype=np.float32).reshape(scans, pixels)
    lon2 = np.linspace(-20, 10, scans * pixels, dtype=np.float32).reshape(scans, pixels)
    scan_time = pd.date_range("2004-07-18T01:00:00", periods=scans, freq="37min").values
    ds = xr.Dataset({"latitude": (("scan", "pixel"), lat2), "longitude": (("scan", "pixel"), lon2),
                     "scan_time": (("scan",), scan_time), "radiance": (("scan", "pixel"), np.ones((scans, pixels)))})
    out = arch.sample_swath(ds, parms=["press", "ozone"])
    check(out["press"].dims == ("scan", "pixel") and out["press"].attrs["units"] == "hPa", "swath press DataArray")
    check(out["ozone"].attrs["units"] == "DU" and "radiance" in out, "swath keeps its variables; ozone in DU")
    flat = arch.sample(lat2.reshape(-1), lon2.reshape(-1), np.repeat(scan_time, pixels), parms=["press"])
    check(same(out["press"].values.reshape(-1), flat["press"].values), "swath values equal the flat sample")
    check(not np.isnan(out["press"].values).any(), "swath values present")

    # A latitude that is not a number: flag -1, value and uncertainty NaN, the
    # other rows as before; coordinates come back in the caller's dtype.
    few = obs.iloc[:8]
    lat64 = few["lat"].to_numpy(dtype=np.float64)
    lat64[2] = np.nan
    lon64 = few["lon"].to_numpy(dtype=np.float64) + 1e-9  # not a float32 value
    nan_table = arch.sample(lat64, lon64, few["time"], parms=["press", "ozone"])
    check(nan_table["lat"].dtype == np.float64 and nan_table["lon"].dtype == np.float64,
          "lat, lon in the caller's dtype: %s, %s" % (nan_table["lat"].dtype, nan_table["lon"].dtype))
    check(same(nan_table["lon"].values, lon64) and same(nan_table["lat"].values, lat64), "lat, lon as given")
    check(table["lat"].dtype == np.float32, "float32 coordinates stay float32")
    rest = np.arange(8) != 2
    for p in ("press", "ozone"):
        check(nan_table[p + "_flag"].iloc[2] == -1, "%s: flag -1 for a NaN latitude" % p)
        check(np.isnan(nan_table[p].iloc[2]) and np.isnan(nan_table[p + "_uncertainty"].iloc[2]),
              "%s: NaN value and uncertainty for a NaN latitude: %r" % (p, nan_table[p].iloc[2]))
        for suffix in ("", "_uncertainty", "_flag"):
            check(same(nan_table[p + suffix].values[rest], table[p + suffix].values[:8][rest]),
                  "%s%s: the other rows as with float32 coordinates" % (p, suffix))

    empty = arch.sample(np.zeros(0), np.zeros(0), np.zeros(0, dtype="datetime64[ns]"), parms="press")
    check(len(empty) == 0 and "press_flag" in empty, "no observations, an empty table")

    # Bad input is refused with a message.
    try:
        arch.sample([0.0], [0.0], [pd.NaT], parms="press")
        check(False, "a missing time is refused")
    except ValueError:
        pass
    try:
        arch.sample([0.0], [0.0], ["2004-07-18T00:00:00"], parms="wind")
        check(False, "an unknown parameter is refused")
    except ValueError:
        pass
    try:
        getanc.Archive(os.path.join(tmp, "none.db"))
        check(False, "a missing index is refused")
    except getanc.GetancError as e:
        check("none.db" in str(e), "the missing index is named: %s" % e)

    # The same files handed over as a list, indexed in memory: the same table,
    # provenance included; what cannot be added is refused by name, nothing of it kept.
    usable = [r.path for r in files.itertuples() if r.kind != "unreadable"]
    unusable = [r.path for r in files.itertuples() if r.kind == "unreadable"]
    with getanc.Archive.from_files(usable) as listed:
        check(list(listed.files()["path"]) == sorted(usable), "from_files: the files, ordered by path")
        listed_table = listed.sample(obs["lat"], obs["lon"], obs["time"], parms=parms, provenance=True)
        check(list(listed_table.columns) == list(table.columns), "from_files: the columns of the index's table")
        for col in table.columns[3:]:
            check(same(listed_table[col].values, table[col].values), "from_files: column %s as the index's" % col)
        for names, named, why in (([usable[0]], usable[0], "already in the archive"),
                                  ([unusable[0]], unusable[0], ""),
                                  ([os.path.join(tmp, "missing.hdf")], "missing.hdf", "cannot be added")):
            try:
                listed.add_files(names)
                check(False, "add_files refuses %s" % named)
            except getanc.GetancError as e:
                check(named in str(e) and why in str(e), "add_files names the file refused: %s" % e)
        check(len(listed.files()) == len(usable), "nothing refused was added")
    try:
        getanc.Archive.from_files(usable[:2] + unusable[:1])
        check(False, "from_files refuses an unusable file")
    except getanc.GetancError as e:
        check(unusable[0] in str(e), "from_files names the unusable file: %s" % e)

    # Checksums as hashlib gives them; a file changed since the index is read
    # again by default and refused on request, naming it and the folder.
    import hashlib
    import shutil
    own = os.path.join(tmp, "own")
    os.makedirs(own)
    for name in sorted(os.listdir(sample_dir)):
        if name.startswith("met_"):
            shutil.copy(os.path.join(sample_dir, name), own)
    own_db = os.path.join(tmp, "own.db")
    archive.index(own_db, own)
    with getanc.Archive(own_db) as fresh:
        for row in fresh.files().itertuples():
            with open(row.path, "rb") as fh:
                check(row.sha256 == hashlib.sha256(fh.read()).hexdigest(), "checksum of %s" % row.path)
    touched = os.path.join(own, sorted(os.listdir(own))[0])
    st_now = os.stat(touched)
    os.utime(touched, ns=(st_now.st_atime_ns, st_now.st_mtime_ns + 5 * 10**9))
    t0 = pd.Timestamp("2004-07-18T01:00:00Z")
    with getanc.Archive(own_db, stale="refuse") as refusing:
        try:
            refusing.sample([10.0], [10.0], [t0], parms="press")
            check(False, "a changed file is refused with stale='refuse'")
        except getanc.GetancError as e:
            check(str(e).startswith(touched + " changed since it was indexed; run getanc index " + own),
                  "the changed file and its folder named: %s" % e)
    with getanc.Archive(own_db) as rescanning:
        again = rescanning.sample([10.0], [10.0], [t0], parms="press")
        check(again["press_flag"].iloc[0] == 0, "a changed file is read again by default: %s" % again.to_dict())
    try:
        getanc.Archive(own_db, stale="ignore")
        check(False, "an unknown stale mode is refused")
    except ValueError:
        pass

    # Dask: two worker processes against one process.
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    big = observations(6000, 2)
    expected = arch.sample(big["lat"], big["lon"], big["time"], parms=parms)
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        pids = set(client.run(os.getpid).values())
        check(len(pids) == 2 and os.getpid() not in pids, "two worker processes apart from this one")
        ddf = dd.from_pandas(big, npartitions=6, sort=False)
        result = getanc.dask.sample(ddf, db, parms).compute()
    check(list(result.columns[:4]) == ["station", "lat", "lon", "time"], "input columns first: %s" % list(result.columns))
    check(same(result["station"].values, big["station"].values), "rows in their order")
    for p in parms:
        for suffix in ("", "_uncertainty", "_flag"):
            col = p + suffix
            check(result[col].dtype == expected[col].dtype and same(result[col].values, expected[col].values),
                  "dask column %s equals one process's" % col)
    arch.close()

    if failures:
        print("%d failures" % len(failures), file=sys.stderr)
        return 1
    print("python archive: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
