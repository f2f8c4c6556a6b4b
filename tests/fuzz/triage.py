#!/usr/bin/python3
"""Groups the findings of a fuzz run by the place of the fault and keeps the
smallest input of each group as a regression input.

    triage.py BUILD TARGET [--keep N] [--out DIR] [--sample N] [--jobs N]

Each finding is run once through its fuzz target (in-process reads, ASan and
UBSan); its signature is the kind of fault and the first frames of the stack.
Prints one line per group (count, kind, frames, kept file) and, with --out,
copies the smallest input of the N largest groups there as TARGET-<hash>.<ext>.
"""
import argparse, collections, concurrent.futures, hashlib, os, re, shutil, subprocess

FRAME = re.compile(r"^\s+#(\d+) 0x[0-9a-f]+ in (\S+)")
# Source files of this repository: a fault whose first frame lies in them is
# getanc's own (frames of Debian's HDF4, netCDF and HDF5 name a shared object,
# and the sanitizers' interceptors the fuzz binary).
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))) + os.sep
OWN = re.compile(r"\s" + re.escape(ROOT) + r"(src|tests|include|archive|tools)/\S+:\d+")

def signature(binary, path):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:symbolize=1:fast_unwind_on_fatal=0",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    try:
        p = subprocess.run([binary, "-timeout=10", "-rss_limit_mb=1024", "-malloc_limit_mb=512",
                            path], capture_output=True, text=True, errors="replace",
                           timeout=60, env=env)
        out = p.stderr
    except subprocess.TimeoutExpired:
        return ("hang", ())
    kind = None
    for line in out.splitlines():
        m = re.search(r"ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer): ([\w-]+)", line)
        if m and kind is None:
            kind = m.group(2)
        if "runtime error:" in line and kind is None:
            kind = "ub"
    if kind is None:
        return ("no-fault", ())
    frames = []
    own = False
    for line in out.splitlines():
        m = FRAME.match(line)
        if m:
            fn = m.group(2)
            if fn.startswith(("__interceptor_", "__asan", "__sanitizer", "malloc", "calloc",
                              "realloc", "free", "operator", "fuzzer::", "__libc", "_start",
                              "main", "abort", "raise", "__GI_", "__pthread")):
                continue
            if not frames:
                own = OWN.search(line) is not None
            frames.append(fn)
            if len(frames) == 3:
                break
    return (kind + (" (getanc)" if own else ""), tuple(frames))

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("target")
    ap.add_argument("--keep", type=int, default=20)
    ap.add_argument("--max-timeouts", type=int, default=1, help="hangs kept at most (each costs the reader's time limit in the tests)")
    ap.add_argument("--out")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--sample", type=int, default=0, help="run only this many findings, spread evenly")
    a = ap.parse_args()
    binary = os.path.join(a.build, "tests", "fuzz", "fuzz_" + a.target)
    folder = os.path.join(a.build, "findings", a.target)
    files = [os.path.join(folder, f) for f in sorted(os.listdir(folder))]
    total = len(files)
    if a.sample and len(files) > a.sample:
        step = len(files) / a.sample
        files = [files[int(k * step)] for k in range(a.sample)]
    groups = collections.defaultdict(list)
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
        for path, sig in zip(files, ex.map(lambda f: signature(binary, f), files)):
            groups[sig].append(path)
    ext = ".nc" if a.target == "ozone" else ".hdf"
    ranked = sorted(groups.items(), key=lambda kv: -len(kv[1]))
    print(f"{a.target}: {total} findings, {len(files)} run, {len(groups)} groups")
    if a.out:
        os.makedirs(a.out, exist_ok=True)
    kept = 0
    hangs = 0
    for (kind, frames), paths in ranked:
        smallest = min(paths, key=os.path.getsize)
        name = ""
        hang = kind.split()[0] in ("timeout", "hang")
        if (a.out and kind != "no-fault" and kept < a.keep and os.path.getsize(smallest) <= 65536
                and (not hang or hangs < a.max_timeouts)):
            hangs += hang
            h = hashlib.sha1(open(smallest, "rb").read()).hexdigest()[:12]
            name = f"{a.target}-{h}{ext}"
            shutil.copy(smallest, os.path.join(a.out, name))
            kept += 1
        print(f"{len(paths):6d}  {kind:28s} {' < '.join(frames) or '-':70s} {name}")

if __name__ == "__main__":
    main()
