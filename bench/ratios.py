#!/usr/bin/env python3
"""Prints the library's times as ratios to the floors measured in the same run.

Reads the JSON output of getanc_bench (--benchmark_out=FILE
--benchmark_out_format=json). Each benchmark is taken at its median over the
repetitions when there are several (--benchmark_repetitions=N), else at its one
run. Pairs:

  Cached/<rest>                 / Floor/walk/<rest>  and  / Floor/bisect/<rest>
                                  and / Floor/simd/<rest> (the bit-identical floor)
  Cold/nrt_request/<rest>       / Cold/hdf4_floor/<rest>
  Cold/clim_month_change/<rest> / Cold/clim_floor/<rest>
  Matchup/c_api/<rest>          / Matchup/limit/<rest>   (getanc_archive_bench)
  Matchup/command/<rest>        / Matchup/c_api/<rest>
  Matchup/command_no_isolation/<rest> / Matchup/c_api/<rest>

and, in a table of their own, the cold requests against the floors of their
reads at the limit (open, fstat, pread and SIMD swap, the bit-identical
evaluation) with the targets:

  Cold/nrt_request/<rest>       / Cold/pread_floor/<rest>       (<= 1.3 at 721x1440, <= 3 at 180x360)
  Cold/nrt_request_seen/<rest>  / Cold/pread_floor/<rest>       (the same targets)
  Cold/clim_month_change/<rest> / Cold/clim_pread_floor/<rest>  (<= 1.2)

and, in a table of their own, the total calls per second (counter calls_per_s)
of Threads/classic/<rest>/threads:N over that of threads:1 (the classic entry
from N threads against one thread alone; 1 or more is the goal).

In another table, the one-point requests of both entries over their floor:

  OnePoint/classic/<rest>, OnePoint/context/<rest> / OnePoint/floor/<rest>

with the context's time over the classic entry's.

Usage: ratios.py bench.json [--markdown]
       ratios.py before.json after.json [--markdown]   (both runs side by side)
"""
import json
import statistics
import sys
from collections import defaultdict

_UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = defaultdict(list)
    medians = {}
    rate_runs = defaultdict(list)
    rate_medians = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        ns = b["real_time"] * _UNIT_NS[b.get("time_unit", "ns")]
        name = b.get("run_name", b["name"])
        rate = b.get("calls_per_s")
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = ns
                if rate is not None:
                    rate_medians[name] = rate
        else:
            runs[name].append(ns)
            if rate is not None:
                rate_runs[name].append(rate)
    times = {name: statistics.median(v) for name, v in runs.items()}
    times.update(medians)
    rates = {name: statistics.median(v) for name, v in rate_runs.items()}
    rates.update(rate_medians)
    context = data.get("context", {})
    return times, context, rates


def thread_rows(rates):
    """(name, calls per second, the 1-thread rate, ratio) of Threads/classic runs."""
    out = []
    for name in sorted(rates):
        if not name.startswith("Threads/classic/") or "/threads:" not in name:
            continue
        base, threads = name.rsplit("/threads:", 1)
        single = rates.get(base + "/threads:1")
        out.append((name, rates[name], single, int(threads)))
    out.sort(key=lambda r: (r[0].rsplit("/threads:", 1)[0], r[3]))
    return [(n, r, s) for n, r, s, _ in out]


def print_thread_table(rates, markdown):
    table = thread_rows(rates)
    if not table:
        return
    header = ("benchmark", "calls/s", "1 thread", "ratio")
    lines = [(n, f"{r / 1e6:.2f} M", f"{s / 1e6:.2f} M" if s else "-",
              f"{r / s:.2f}" if s else "-") for n, r, s in table]
    print()
    print_table(header, lines, markdown)


def one_point_rows(times):
    """(name, time, floor, classic's time or None) of the OnePoint/ requests."""
    out = []
    for name in sorted(times):
        for entry in ("classic", "context"):
            prefix = "OnePoint/" + entry + "/"
            if not name.startswith(prefix):
                continue
            rest = name[len(prefix):]
            classic = times.get("OnePoint/classic/" + rest) if entry == "context" else None
            out.append((name, times[name], times.get("OnePoint/floor/" + rest), classic))
    return out


def print_one_point_table(times, markdown):
    table = one_point_rows(times)
    if not table:
        return
    header = ("benchmark", "getanc", "floor", "ratio", "context / classic")
    lines = [(n, fmt_ns(t), fmt_ns(f) if f else "-", f"{t / f:.2f}" if f else "-",
              f"{t / c:.2f}" if c else "") for n, t, f, c in table]
    print()
    print_table(header, lines, markdown)


def fmt_ns(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.3f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.1f} ns"


def rows(times):
    out = []
    for name in sorted(times):
        if name.startswith("Cached/"):
            rest = name[len("Cached/"):]
            walk = times.get("Floor/walk/" + rest)
            bis = times.get("Floor/bisect/" + rest)
            simd = times.get("Floor/simd/" + rest)
            out.append((name, times[name], walk, bis, simd))
        elif name.startswith("Cold/nrt_request/"):
            rest = name[len("Cold/nrt_request/"):]
            out.append((name, times[name], times.get("Cold/hdf4_floor/" + rest), None, None))
        elif name.startswith("Cold/clim_month_change/"):
            rest = name[len("Cold/clim_month_change/"):]
            out.append((name, times[name], times.get("Cold/clim_floor/" + rest), None, None))
        elif name.startswith("Matchup/c_api/"):
            rest = name[len("Matchup/c_api/"):]
            out.append((name, times[name], times.get("Matchup/limit/" + rest), None, None))
        elif name.startswith(("Matchup/command/", "Matchup/command_no_isolation/")):
            rest = name.split("/", 2)[2]
            out.append((name, times[name], times.get("Matchup/c_api/" + rest), None, None))
    return out


# The cold requests, their floors at the limit and the targets of each grid.
_COLD_PAIRS = (
    ("Cold/nrt_request/", "Cold/pread_floor/", {"721x1440": 1.3, "180x360": 3.0}),
    # Files seen before, asked for again after the cache let them go: the
    # library's per-file memo knows where their bytes lie, as the floor does.
    ("Cold/nrt_request_seen/", "Cold/pread_floor/", {"721x1440": 1.3, "180x360": 3.0}),
    ("Cold/clim_month_change/", "Cold/clim_pread_floor/", {"721x1440": 1.2, "180x360": 1.2}),
)


def cold_rows(times):
    """(name, getanc, pread floor, target) of every cold request with a pread floor."""
    out = []
    for request, floor, targets in _COLD_PAIRS:
        for name in sorted(times):
            if not name.startswith(request):
                continue
            rest = name[len(request):]
            grid = rest.split("/")[1] if "/" in rest else ""
            out.append((name, times[name], times.get(floor + rest), targets.get(grid)))
    return out


def print_cold_table(times, markdown):
    table = [r for r in cold_rows(times) if r[2]]
    if not table:
        return
    header = ("benchmark", "getanc", "pread floor", "ratio", "target", "met")
    lines = [(n, fmt_ns(t), fmt_ns(f), f"{t / f:.2f}", f"<= {g:g}" if g else "-",
              ("yes" if t / f <= g else "no") if g else "-") for n, t, f, g in table]
    print()
    print_table(header, lines, markdown)


def side_by_side(before_path, after_path, markdown):
    before, _, _ = load(before_path)
    after, _, _ = load(after_path)
    b_rows = {r[0]: r for r in rows(before)}
    header = ("benchmark", "before", "floor", "ratio", "after", "floor", "ratio")
    lines = []
    for name, t, floor, _, _ in rows(after):
        b = b_rows.get(name)
        lines.append((
            name,
            fmt_ns(b[1]) if b else "-",
            fmt_ns(b[2]) if b and b[2] else "-",
            f"{b[1] / b[2]:.2f}" if b and b[2] else "-",
            fmt_ns(t),
            fmt_ns(floor) if floor else "-",
            f"{t / floor:.2f}" if floor else "-",
        ))
    print_table(header, lines, markdown)


def print_table(header, lines, markdown):
    if markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for line in lines:
            print("| " + " | ".join(line) + " |")
    else:
        widths = [max([len(h)] + [len(l[k]) for l in lines]) for k, h in enumerate(header)]
        print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
        for line in lines:
            print("  ".join(c.ljust(w) for c, w in zip(line, widths)))


def main(argv):
    files = [a for a in argv[1:] if not a.startswith("--")]
    markdown = "--markdown" in argv[1:]
    if not files or len(files) > 2:
        print(__doc__, file=sys.stderr)
        return 2
    if len(files) == 2:
        side_by_side(files[0], files[1], markdown)
        return 0
    times, context, rates = load(files[0])
    table = rows(times)
    if not table:
        if thread_rows(rates) or one_point_rows(times) or any(r[2] for r in cold_rows(times)):
            print_cold_table(times, markdown)
            print_one_point_table(times, markdown)
            print_thread_table(rates, markdown)
            return 0
        print("no benchmark pairs found", file=sys.stderr)
        return 1
    header = ("benchmark", "getanc", "floor", "ratio", "floor (bisect)", "ratio (bisect)",
              "floor (simd)", "ratio (simd)")
    lines = []
    for name, t, floor, bis, simd in table:
        lines.append((
            name,
            fmt_ns(t),
            fmt_ns(floor) if floor else "-",
            f"{t / floor:.2f}" if floor else "-",
            fmt_ns(bis) if bis else "-",
            f"{t / bis:.2f}" if bis else "-",
            fmt_ns(simd) if simd else "-",
            f"{t / simd:.2f}" if simd else "-",
        ))
    print_table(header, lines, markdown)
    print_cold_table(times, markdown)
    print_one_point_table(times, markdown)
    print_thread_table(rates, markdown)
    print(f"\n{len(lines)} pairs, ratios within one run ({context.get('date', '')})",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
