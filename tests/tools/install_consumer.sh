#!/bin/sh
# Installs a build into a temporary prefix and builds a tiny C consumer against
# the installed tree twice, through the CMake package and through pkg-config;
# each must sample the same values as the installed getanc command. Programs
# built from the .pc files run without LD_LIBRARY_PATH. The man pages, the
# Python package (installed, and with pip from the source) and the Fortran
# pkg-config file are checked too.
#
# usage: install_consumer.sh BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR C_COMPILER [C_FLAGS]
# GETANC_PRELOAD: the sanitizer runtimes that python3 must preload for a
# sanitized library.
set -eu
build=$1 src=$2 work=$3 libdir=$4 cc=$5 cflags=${6:-}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

unset LD_LIBRARY_PATH
for f in include/getanc.h bin/getanc "$libdir/pkgconfig/getanc.pc" \
         "$libdir/cmake/getanc/getancConfig.cmake" \
         share/man/man1/getanc.1 share/man/man1/getanc-sample.1 share/man/man1/getanc-map.1 \
         share/man/man1/getanc-info.1 share/man/man1/getanc-make-sample.1 share/man/man1/getanc-demo.1 share/man/man1/getanc-import.1 \
         share/man/man1/getanc-index.1 share/man/man1/getanc-matchup.1; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
ls "$prefix/$libdir"/libgetanc.so* > /dev/null

# Sample data and reference values from the installed command.
"$prefix/bin/getanc" make-sample "$work/data" > /dev/null
cat > "$work/points.csv" <<POINTS
lat,lon
48.86,2.35
-33.87,151.21
21.31,-157.86
-20,179.9
-20,-179.9
10,180
89.9,0
-89.9,45
0,0
-77.85,166.67
POINTS
data=$work/data
"$prefix/bin/getanc" sample --parm press --file1 "$data/climatology.hdf" --date 2004-200 \
    --points "$work/points.csv" > "$work/clim.csv"
"$prefix/bin/getanc" sample --parm ozone --file1 "$data/TOMS_EP_ozone_2004199.hdf" \
    --file2 "$data/TOMS_EP_ozone_2004200.hdf" --file3 "$data/TOMS_EP_ozone_2004201.hdf" \
    --ozone-correction "$data/ozone_correction.nc" --date 2004-200 --time 09:00:00 \
    --points "$work/points.csv" > "$work/nrt.csv" 2> "$work/nrt.messages"

# Through the CMake package.
cmake -S "$src/tests/tools/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" \
    > "$work/cmake-configure.log"
cmake --build "$work/cmake-build" > "$work/cmake-build.log"
"$work/cmake-build/consumer" clim "$data" "$work/clim.csv"
"$work/cmake-build/consumer" nrt "$data" "$work/nrt.csv" > "$work/nrt-cmake.out"
grep -q "points equal" "$work/nrt-cmake.out"
cat "$work/nrt-cmake.out"

# Through pkg-config.
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
# The .pc carries the rpath of a prefix outside /usr: no -Wl,-rpath here.
pkg-config --libs getanc | grep -q -- "-Wl,-rpath," || { echo "getanc.pc: no rpath" >&2; exit 1; }
# shellcheck disable=SC2046,SC2086
"$cc" $cflags -o "$work/consumer-pc" "$src/tests/tools/consumer/consumer.c" \
    $(pkg-config --cflags --libs getanc)
"$work/consumer-pc" clim "$data" "$work/clim.csv"
"$work/consumer-pc" nrt "$data" "$work/nrt.csv" > "$work/nrt-pc.out"
grep -q "points equal" "$work/nrt-pc.out"
cat "$work/nrt-pc.out"
# The installed Fortran module, when one was built: compiles through
# getanc-fortran.pc and samples.
if [ -e "$prefix/include/getanc.mod" ] && command -v gfortran > /dev/null; then
    [ -e "$prefix/$libdir/pkgconfig/getanc-fortran.pc" ] || { echo "not installed: getanc-fortran.pc" >&2; exit 1; }
    cat > "$work/client.f90" <<'FORTRAN'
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
  print '(a,f0.2)', 'fortran consumer: press ', v(1)
end program client
FORTRAN
    # shellcheck disable=SC2046,SC2086
    gfortran $cflags -o "$work/client-f" "$work/client.f90" $(pkg-config --cflags --libs getanc-fortran)
    "$work/client-f" "$data"
fi

# The Python package as make install put it: found on the prefix's
# dist-packages, it loads the library it was installed with.
py=/usr/bin/python3
pydir=$(ls -d "$prefix"/lib/python3*/dist-packages 2>/dev/null | head -n 1)
if [ -x "$py" ] && "$py" -c "import numpy" 2> /dev/null && [ -n "$pydir" ]; then
    run_py() {
        if [ -n "${GETANC_PRELOAD:-}" ]; then
            LD_PRELOAD=$GETANC_PRELOAD ASAN_OPTIONS=detect_leaks=0 "$@"
        else
            "$@"
        fi
    }
    want=$(sed -n 2p "$work/clim.csv" | cut -d, -f3)
    export PYTHONDONTWRITEBYTECODE=1
    got=$(unset GETANC_LIBRARY; export PYTHONPATH="$pydir"; run_py "$py" -c "
import getanc, sys
v, u, q = getanc.get_ancillary(48.86, 2.35, 2004, 200, sys.argv[1], 'press')
assert getanc.library._name == sys.argv[2], (getanc.library._name, sys.argv[2])
assert v.shape == () and int(q) == 0
print(v)
" "$data/climatology.hdf" "$prefix/$libdir/libgetanc.so.0")
    [ "$got" = "$want" ] || { echo "python: $got, the command: $want" >&2; exit 1; }
    echo "python package: press $got"

    # pip from the source tree, offline, with Debian's setuptools.
    cp -r "$src/python" "$work/python-src"
    "$py" -m pip install --no-build-isolation --no-index --target "$work/pip" "$work/python-src" \
        > "$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; exit 1; }
    [ -e "$work/pip/getanc/__init__.py" ] || { echo "pip installed no getanc package" >&2; exit 1; }
    (export GETANC_LIBRARY="$prefix/$libdir/libgetanc.so.0" PYTHONPATH="$work/pip"
     run_py "$py" -c "import getanc; print('pip package:', getanc.__file__)")
    # A wrong GETANC_LIBRARY is an error that names it.
    if GETANC_LIBRARY=$work/nowhere.so PYTHONPATH=$work/pip "$py" -c "import getanc" 2> "$work/wrong.err"; then
        echo "a wrong GETANC_LIBRARY was accepted" >&2; exit 1
    fi
    grep -q "GETANC_LIBRARY=$work/nowhere.so: no such file" "$work/wrong.err" || { cat "$work/wrong.err" >&2; exit 1; }
fi
rm -rf "$work"
echo "install and consumers: ok"
