#!/usr/bin/env bash
# Compares every result of this worktree's library with those of another
# revision, bit for bit: values, uncertainties, flags, results and messages of
# the requests of getanc_dump.
#
#   bench/dump/compare.sh [REF]      (REF: a commit, branch or tag; default main)
#
# REF's library is built from `git archive` in build-dump/, its dump kept there
# under the commit's hash and that of the dump program's source, and reused;
# the fixture files are written once. GETANC_SIMD=OFF in the environment builds
# this worktree's library without the sampler's AVX2 blocks (build-dump/new-nosimd).
# REF's dump is always read in this process; with GETANC_ISOLATE=1 in the
# environment this worktree's reads go through the reader process, which is
# then compared with them.
set -euo pipefail
ref=${1:-main}
root=$(git rev-parse --show-toplevel)
cd "$root"
out=build-dump
jobs=${JOBS:-4}
sha=$(git rev-parse --verify "$ref^{commit}")
mkdir -p "$out"

simd=${GETANC_SIMD:-ON}
new=$out/new
[ "$simd" = OFF ] && new=$out/new-nosimd
cmake -S . -B "$new" -DCMAKE_BUILD_TYPE=Release -DGETANC_TESTS=OFF -DGETANC_BENCH=ON \
  -DGETANC_SIMD="$simd" >/dev/null
cmake --build "$new" -j "$jobs" --target getanc getanc-reader getanc_dump >/dev/null
dump=$new/bench/getanc_dump

# The reference dump is named by the commit and by the dump program that made
# it, so that a changed program makes it again.
dump_rev=$(git hash-object bench/dump/getanc_dump.cpp | cut -c1-12)
old_bin=$out/dump-$sha-$dump_rev.bin
old_txt=$out/dump-$sha-$dump_rev.txt
if [ ! -s "$old_bin" ]; then
  rm -rf "$out/ref-src" "$out/ref-build"
  mkdir -p "$out/ref-src"
  git archive "$sha" | tar -x -C "$out/ref-src"
  cmake -S "$out/ref-src" -B "$out/ref-build" -DCMAKE_BUILD_TYPE=Release -DGETANC_TESTS=OFF >/dev/null
  cmake --build "$out/ref-build" -j "$jobs" --target getanc >/dev/null
  # The reference's calls with a time per point are made as one request per
  # time, independently of its getanc_sample_times (if it has one).
  env -u GETANC_ISOLATE "$dump" --lib "$out/ref-build/libgetanc.so" --dir "$out/fixtures" --out "$old_bin.tmp" \
    --times-by-request >"$old_txt.tmp"
  mv "$old_bin.tmp" "$old_bin"
  mv "$old_txt.tmp" "$old_txt"
fi

"$dump" --lib "$new/libgetanc.so" --dir "$out/fixtures" --out "$out/dump-new.bin" \
  >"$out/dump-new.txt"
# Lines that name the source file print its line number, which moves with
# any edit of that file: compared without it.
norm() { sed -E 's/^(src\/[^,]*), [0-9]+ /\1, N /' "$1"; }
status=0
if cmp "$old_bin" "$out/dump-new.bin"; then
  echo "results: identical to $ref ($sha), $(stat -c %s "$old_bin") bytes (SIMD $simd)"
else
  echo "results: DIFFER from $ref ($sha)"
  status=1
fi
if cmp -s <(norm "$old_txt") <(norm "$out/dump-new.txt"); then
  echo "messages: identical ($(wc -l <"$out/dump-new.txt") lines)"
else
  echo "messages: DIFFER"
  diff <(norm "$old_txt") <(norm "$out/dump-new.txt") | head -20
  status=1
fi
exit $status
