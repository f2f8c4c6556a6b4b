"""The times getanc.Archive takes: every way the matchup command writes UTC (Z,
z, +00:00, +0000, no offset) gives one time, and a time with another offset or
a time zone is converted to UTC; year, day of the year and milliseconds of the
day are worked out by hand."""

import datetime as dt
import sys

import numpy as np
import pandas as pd

from getanc import archive

# 1 March 2005 03:00 UTC: day 31 + 28 + 1 = 60, 10,800,000 ms.
MARCH_1_3H = (2005, 60, 10800000)
CASES = [
    ("2005-03-01T03:00:00Z", MARCH_1_3H),
    ("2005-03-01T03:00:00z", MARCH_1_3H),
    ("2005-03-01T03:00:00+00:00", MARCH_1_3H),
    ("2005-03-01T03:00:00+0000", MARCH_1_3H),
    ("2005-03-01T03:00:00", MARCH_1_3H),
    ("2005-03-01 03:00:00.250z", (2005, 60, 10800250)),
    ("2005-03-01", (2005, 60, 0)),
    ("2005-03-01T05:00:00+02:00", MARCH_1_3H),
    ("2005-03-01T00:00:00-0300", MARCH_1_3H),
    ("2005-03-01T01:00:00+02:00", (2005, 59, 23 * 3600000)),   # the day before in UTC
    (np.datetime64("2005-03-01T03:00"), MARCH_1_3H),
    (dt.datetime(2005, 3, 1, 3), MARCH_1_3H),
    (dt.datetime(2005, 3, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=9))), MARCH_1_3H),
    (pd.Timestamp("2005-03-01T04:00", tz="Europe/Paris"), MARCH_1_3H),
]

failures = 0
for text, want in CASES:
    got = tuple(int(a[0]) for a in archive._utc_parts([text]))
    if got != want:
        print("FAILED: %r gives %s, not %s" % (text, got, want), file=sys.stderr)
        failures += 1
# A column of times written in different ways.
year, day, msec = archive._utc_parts(pd.Series([c[0] for c in CASES[:5]]))
if not (list(year) == [2005] * 5 and list(day) == [60] * 5 and list(msec) == [10800000] * 5):
    print("FAILED: a column of the UTC forms gives", year, day, msec, file=sys.stderr)
    failures += 1
# Whole arrays (an aware index in another zone, its Series, naive datetime64):
# every time's parts equal those Python's datetime works out for it alone, over
# 1900 to 2100 (leap days, the ends of years, times before 1970, fractions of a
# millisecond cut off).
rng = np.random.default_rng(3)
ns = rng.integers(-70 * 365 * 86400 * 10**9, 130 * 365 * 86400 * 10**9, 3000)
ns[:6] = [pd.Timestamp(t).value for t in ("2004-12-31T23:59:59.9999", "2005-01-01", "1969-12-31T23:59:59.999999",
                                           "1900-03-01T00:00:00.0005", "2000-02-29T12:00", "2100-12-31T23:59")]
naive = ns.astype("datetime64[ns]")
want = []
for t in naive.astype("datetime64[us]").tolist():
    want.append((t.year, t.timetuple().tm_yday, (t.hour * 3600 + t.minute * 60 + t.second) * 1000 + t.microsecond // 1000))
want = np.array(want)
aware = pd.DatetimeIndex(naive, tz="UTC").tz_convert("America/Sao_Paulo")
for name, times in (("aware index", aware), ("aware Series", pd.Series(aware)), ("datetime64", naive)):
    got = np.stack(archive._utc_parts(times), axis=1)
    if not np.array_equal(got, want):
        k = int(np.flatnonzero((got != want).any(axis=1))[0])
        print("FAILED: %s: %s gives %s, not %s" % (name, naive[k], got[k], want[k]), file=sys.stderr)
        failures += 1
if failures:
    sys.exit(1)
print("python times: %d forms" % (len(CASES) + 4))
