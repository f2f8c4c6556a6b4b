"""Matchups of Dask DataFrames of observations, partition by partition.

    import dask.dataframe as dd
    import getanc.dask
    obs = dd.read_parquet("obs/")                       # lat, lon, time (+ any columns)
    out = getanc.dask.sample(obs, "index.db", ["press", "ozone"])
    out.to_parquet("matched/")

Each partition is sampled in the worker that holds it, through an archive opened
once per worker thread (its own library contexts, its own grid cache); partitions
sorted by time read each grid once per worker thread. The same code runs on a
distributed.LocalCluster and on any Dask cluster whose workers see the archive
at the same paths.
"""

import os
import threading

import numpy as np
import pandas as pd

__all__ = ["sample"]

# One open archive per worker process and thread, index and options.
_open = {}


def _archive(db, max_hours, max_ozone_days, ozone_correction):
    from .archive import Archive

    key = (os.getpid(), threading.get_ident(), db, max_hours, max_ozone_days, ozone_correction)
    arch = _open.get(key)
    if arch is None:
        arch = Archive(db, max_hours=max_hours, max_ozone_days=max_ozone_days, ozone_correction=ozone_correction)
        _open[key] = arch
    return arch


def _partition(df, db, parms, lat, lon, time, provenance, max_hours, max_ozone_days, ozone_correction):
    arch = _archive(db, max_hours, max_ozone_days, ozone_correction)
    if len(df) == 0:
        return _empty(df, parms, provenance)
    table = arch.sample(df[lat].to_numpy(), df[lon].to_numpy(), df[time], parms=parms, provenance=provenance)
    table.index = df.index
    added = table.drop(columns=["lat", "lon", "time"])
    return pd.concat([df, added], axis=1)


def _empty(df, parms, provenance):
    out = df.iloc[:0].copy()
    for p in parms:
        out[p] = np.array([], dtype=np.float32)
        out[p + "_uncertainty"] = np.array([], dtype=np.float32)
        out[p + "_flag"] = np.array([], dtype=np.int16)
        out[p + "_tier"] = np.array([], dtype=object)
        out[p + "_reason"] = np.array([], dtype=object)
        if provenance:
            out[p + "_files"] = np.array([], dtype=object)
            out[p + "_choice"] = np.array([], dtype=object)
    return out


def sample(ddf, db, parms="all", lat="lat", lon="lon", time="time", provenance=False, max_hours=12.0,
           max_ozone_days=1.0, ozone_correction=None):
    """ddf with every parameter of parms added (value, "<parm>_uncertainty", "<parm>_flag",
    "<parm>_tier", "<parm>_reason";
    value and uncertainty NaN where the flag is -1).

    ddf: a Dask DataFrame with columns lat, lon and time (UTC), best partitioned
    by time. db: the archive index, at a path every worker can read. Returns a
    Dask DataFrame with the same partitions and index.
    """
    from .archive import Archive

    db = os.path.abspath(os.fspath(db))
    with Archive(db) as arch:  # resolves "all" and checks the names once, here
        names = arch._parms(parms)
    meta = _empty(ddf._meta, names, provenance)
    if ozone_correction:
        ozone_correction = os.path.abspath(os.fspath(ozone_correction))
    return ddf.map_partitions(_partition, db, names, lat, lon, time, provenance, max_hours, max_ozone_days,
                              ozone_correction, meta=meta)
