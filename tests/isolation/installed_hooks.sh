#!/bin/sh
# Installs a build into a temporary prefix and checks that nothing installed
# (the reader, the libraries, the command, every other file) holds the names
# of the reader's test hooks, nor the test reader itself. The test reader
# given as the third argument must hold them, so that the search is shown to
# find them where they are.
#
# usage: installed_hooks.sh BUILD_DIR WORK_DIR TEST_READER
set -eu
build=$1 work=$2 test_reader=$3
hooks="GETANC_READER_TEST_CRASH GETANC_READER_TEST_SLEEP GETANC_READER_TEST_SPIN GETANC_READER_TEST_CHANGE GETANC_READER_TEST_HANGUP GETANC_READER_TEST_FORGE"

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

reader=$(find "$prefix" -name getanc-reader -type f)
[ -n "$reader" ] || { echo "getanc-reader is not installed" >&2; exit 1; }
if find "$prefix" -name 'getanc-test-reader*' | grep -q .; then
    echo "the test reader is installed" >&2
    exit 1
fi
status=0
for name in $hooks; do
    grep -a -q "$name" "$test_reader" || { echo "the test reader lacks $name: the search is broken" >&2; exit 1; }
    found=$(grep -r -a -l "$name" "$prefix" || true)
    if [ -n "$found" ]; then
        echo "$name in: $found" >&2
        status=1
    fi
done
# The names the reader, the libraries and the command export or hold in
# their symbol tables.
for f in "$reader" $(find "$prefix" -name 'libgetanc*.so*' -type f) $(find "$prefix" -path '*/bin/*' -type f); do
    if strings -a "$f" | grep -q "READER_TEST"; then
        echo "$f holds a test hook" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "installed tree: no test hooks"
exit $status
