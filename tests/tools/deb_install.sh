#!/bin/sh
# Builds the Debian packages (scripts/make-deb.sh, lintian included), installs
# them with dpkg into this machine's system and runs the install checks against
# /usr: the packaged command's output and messages equal those of the build
# tree's, a C consumer through the CMake package and through pkg-config, the
# Fortran module, an isolated read through the packaged reader, the Python
# package with a real request, the man pages. The packages are purged on every
# way out, and the system is checked to hold none of their files after.
# Skipped (exit 0, "skipped: ...") when not run as root or without dpkg, or
# when a getanc package is installed already (the test would replace it).
#
# usage: deb_install.sh SOURCE_DIR WORK_DIR BUILD_TREE_GETANC C_COMPILER [JOBS]
set -eu
src=$1 work=$2 built=$3 cc=$4 jobs=${5:-4}
packages="python3-getanc getanc libgetanc-fortran-dev libgetanc-dev libgetanc-archive0 libgetanc0"

skip() { echo "skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "the packages are installed into the system, which needs root"
command -v dpkg > /dev/null && command -v dpkg-buildpackage > /dev/null ||
    skip "dpkg or dpkg-buildpackage is missing"
for p in $packages; do
    if dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "installed"; then
        skip "$p is installed already; the test would replace it"
    fi
done
for tool in dh lintian; do
    command -v "$tool" > /dev/null || { echo "$tool missing: run scripts/install-deps.sh deb" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
(cd "$src" && bash scripts/make-deb.sh "$work/deb" "$jobs") > "$work/make-deb.log" 2>&1 ||
    { cat "$work/make-deb.log" >&2; exit 1; }
grep -E "^[EW]: " "$work/deb/lintian.log" || true

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
# From here on the system is changed: purge on every way out, then check that
# nothing of the packages is left.
purge() {
    status=$?
    # shellcheck disable=SC2086
    dpkg --purge $packages > "$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; status=1; }
    for f in /usr/bin/getanc "$libdir/libgetanc.so.0" "$libdir/getanc-reader" /usr/include/getanc.h \
             /usr/share/man/man1/getanc-matchup.1.gz /usr/lib/python3/dist-packages/getanc; do
        [ ! -e "$f" ] || { echo "left after the purge: $f" >&2; status=1; }
    done
    [ "$status" -ne 0 ] || echo "debian packages: installed, checked and purged"
    exit $status
}
trap purge EXIT
trap 'exit 1' INT TERM HUP
debs=""
for p in $packages; do debs="$debs $(ls "$work/deb/${p}"_*.deb)"; done
# shellcheck disable=SC2086
dpkg -i $debs > "$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log" >&2; exit 1; }

unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH GETANC_LIBRARY GETANC_ARCHIVE_LIBRARY GETANC_READER \
      GETANC_ISOLATE PYTHONPATH
cd "$work"
for f in /usr/bin/getanc /usr/include/getanc.h /usr/include/getanc_archive.h /usr/include/getanc.mod \
         "$libdir/libgetanc.so.0" "$libdir/libgetanc_archive.so.0" "$libdir/getanc-reader" \
         "$libdir/pkgconfig/getanc.pc" "$libdir/pkgconfig/getanc-fortran.pc" "$libdir/cmake/getanc/getancConfig.cmake"; do
    [ -e "$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
page=$(man -w getanc-matchup)
[ "$page" = /usr/share/man/man1/getanc-matchup.1.gz ] || { echo "man -w getanc-matchup: $page" >&2; exit 1; }
man getanc-matchup 2> "$work/man.err" | grep -q "EXIT STATUS" || { cat "$work/man.err" >&2; exit 1; }

# Sample data and reference values from the installed command.
/usr/bin/getanc make-sample "$work/data" > /dev/null
data=$work/data
printf 'lat,lon\n48.86,2.35\n-33.87,151.21\n21.31,-157.86\n-20,179.9\n10,180\n89.9,0\n-77.85,166.67\n' > points.csv
/usr/bin/getanc sample --parm press --file1 "$data/climatology.hdf" --date 2004-200 --points points.csv > clim.csv
nrt_request="--parm ozone --file1 $data/TOMS_EP_ozone_2004199.hdf --file2 $data/TOMS_EP_ozone_2004200.hdf
    --file3 $data/TOMS_EP_ozone_2004201.hdf --ozone-correction $data/ozone_correction.nc --date 2004-200
    --time 09:00:00 --points points.csv"
# shellcheck disable=SC2086
/usr/bin/getanc sample $nrt_request > nrt.csv 2> nrt.messages
# The build tree's command (its own library, by its rpath) gives the same
# bytes: values and messages.
"$built" sample --parm press --file1 "$data/climatology.hdf" --date 2004-200 --points points.csv > clim-built.csv
# shellcheck disable=SC2086
"$built" sample $nrt_request > nrt-built.csv 2> nrt-built.messages
for f in clim.csv nrt.csv nrt.messages; do
    b=$(echo "$f" | sed 's/\./-built./')
    cmp "$f" "$b" || { echo "the packages and the build tree differ: $f" >&2; diff "$f" "$b" >&2 || true; exit 1; }
done
# The same request with every read in the reader process, which the library
# starts from beside itself.
# shellcheck disable=SC2086
GETANC_ISOLATE=1 /usr/bin/getanc sample $nrt_request > nrt-isolated.csv 2> nrt-isolated.messages
cmp nrt.csv nrt-isolated.csv || { echo "isolated reads differ" >&2; exit 1; }

# The CMake package, found in the system's own place.
cmake -S "$src/tests/tools/consumer" -B cmake-build -DCMAKE_C_COMPILER="$cc" > cmake-configure.log
grep -q "^getanc_DIR:PATH=$libdir/cmake/getanc\$" cmake-build/CMakeCache.txt ||
    { grep getanc_DIR cmake-build/CMakeCache.txt >&2; exit 1; }
cmake --build cmake-build > cmake-build.log
cmake-build/consumer clim "$data" clim.csv
cmake-build/consumer nrt "$data" nrt.csv

# pkg-config: no rpath under /usr, the library found by the system's search.
if pkg-config --libs getanc | grep -q -- "-Wl,-rpath"; then echo "getanc.pc has an rpath" >&2; exit 1; fi
# shellcheck disable=SC2046
"$cc" -o consumer-pc "$src/tests/tools/consumer/consumer.c" $(pkg-config --cflags --libs getanc)
./consumer-pc nrt "$data" nrt.csv > consumer-pc.out
cat consumer-pc.out
# The default handler's lines name their source file relative to the tree, as
# a build from the tree does (not "./src/...").
grep -q "^src/ozone/ozone_correction.cpp, [0-9]* I: Correcting ozone" consumer-pc.out &&
    ! grep -q "^\./" consumer-pc.out || { echo "the default handler's lines differ from the tree's" >&2; exit 1; }

# The Fortran module through getanc-fortran.pc.
cat > client.f90 <<'FORTRAN'
program client
  use getanc
  use, intrinsic :: iso_c_binding
  implicit none
  character(len=4096) :: dir
  real(c_float) :: v(1), u(1)
  integer(c_int16_t) :: q(1)
  call get_command_argument(1, dir)
  if (getanc_sample([48.86_c_float], [2.35_c_float], 2004, 200, 200, 0, &
                    trim(dir) // '/climatology.hdf', '', '', '', GETANC_PRESS, v, u, q) /= 0) &
    error stop 1
  if (q(1) /= 0) error stop 1
  print '(a,g0.9)', 'fortran: press ', v(1)
end program client
FORTRAN
# shellcheck disable=SC2046
gfortran -o client-f client.f90 $(pkg-config --cflags --libs getanc-fortran)
got=$(./client-f "$data")
want=$(sed -n 2p clim.csv | cut -d, -f3)
# The command prints the shortest text of the float, Fortran nine digits: compare as floats.
/usr/bin/python3 -c "import sys, numpy as np; a, b = np.float32(sys.argv[1].split()[-1]), np.float32(sys.argv[2]); sys.exit(0 if a == b else 1)" \
    "$got" "$want" || { echo "fortran: $got, the command: $want" >&2; exit 1; }

# The Python package from /usr/lib/python3/dist-packages, with the library
# found by the system's search; the archive library through an index.
/usr/bin/getanc index "$data" --db index.db 2> index.log
export PYTHONDONTWRITEBYTECODE=1
/usr/bin/python3 - "$data/climatology.hdf" clim.csv index.db <<'PYTHON'
import csv, sys
import numpy as np
import getanc
assert getanc.__file__.startswith("/usr/lib/python3/dist-packages/getanc/"), getanc.__file__
rows = list(csv.DictReader(open(sys.argv[2])))
lat = np.array([float(r["lat"]) for r in rows], dtype=np.float32)
lon = np.array([float(r["lon"]) for r in rows], dtype=np.float32)
v, u, q = getanc.get_ancillary(lat, lon, 2004, 200, sys.argv[1], "press")
want = np.array([float(r["value"]) for r in rows], dtype=np.float32)
assert np.array_equal(v, want), (v, want)
assert list(q) == [int(r["flag"]) for r in rows]
try:
    import pandas
except ImportError:
    pandas = None
if pandas is not None:
    with getanc.Archive(sys.argv[3]) as a:
        df = a.sample([48.86], [2.35], pandas.to_datetime(["2004-07-18T09:00:00Z"]), parms=["press"])
    assert df["press_flag"].iloc[0] == 0 and np.isfinite(df["press"].iloc[0]), df
print("python: %d points equal the command's%s" % (len(rows), ", archive sampled" if pandas is not None else ""))
PYTHON
