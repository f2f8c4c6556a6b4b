#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan/UBSan) in their own build folder,
# writes the seed files, and runs each target for SECONDS seconds with FORKS
# worker processes. A crash, out-of-memory or hang inside a dependency does not
# end the run (fork mode keeps going); every such input is kept under
# BUILD/findings/<target>/ and the run's log under BUILD/logs/<target>.log.
#   scripts/fuzz.sh BUILD SECONDS FORKS [TARGET...]
set -euo pipefail

build=${1:?build folder}
seconds=${2:?seconds per target}
forks=${3:?worker processes}
shift 3
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(nrt climatology time ozone entry)

src=$(cd "$(dirname "$0")/.." && pwd)
CC=clang CXX=clang++ cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGETANC_TESTS=OFF -DGETANC_FUZZ=ON >/dev/null
cmake --build "$build" -j "$forks" --target getanc_fuzz_seeds \
  $(printf 'fuzz_%s ' "${targets[@]}")

rm -rf "$build/seeds"
"$build/tests/fuzz/getanc_fuzz_seeds" "$build/seeds"
mkdir -p "$build/logs"

# HDF4 keeps memory of damaged files it gave up on; leaks are not what is
# hunted here (allocation sizes, faults and hangs are).
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  echo "fuzz_$t: ${seconds}s, $forks workers"
  "$build/tests/fuzz/fuzz_$t" -fork="$forks" -ignore_crashes=1 -ignore_ooms=1 \
    -ignore_timeouts=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -malloc_limit_mb=512 -close_fd_mask=3 -dict="$src/tests/fuzz/getanc.dict" \
    -artifact_prefix="$build/findings/$t/" "$build/corpus/$t" "$build/seeds/$t" \
    >"$build/logs/$t.log" 2>&1 || true
  tail -n 3 "$build/logs/$t.log" | sed 's/^/  /'
  echo "  findings: $(ls "$build/findings/$t" | wc -l)"
done
