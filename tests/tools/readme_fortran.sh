#!/bin/sh
# Compiles the Fortran example of the README as it is written there, runs it on
# the sample set and compares what it prints with `getanc sample` for the same
# requests (the example's points, files and time).
#   readme_fortran.sh README FC MODULE_DIR FORTRAN_LIB LIB_DIR GETANC SAMPLE_DIR WORK [FLAGS]
set -eu
readme=$1 fc=$2 moddir=$3 flib=$4 libdir=$5 getanc=$6 sample=$7 work=$8 flags=${9:-}
rm -rf "$work"
mkdir -p "$work"

# The one fenced fortran block, its indentation (that of the fence) removed.
awk '/^ *```fortran *$/ { on = 1; blocks++; match($0, /^ */); cut = RLENGTH; next }
     on && /^ *``` *$/ { on = 0; next }
     on { print substr($0, cut + 1) }
     END { if (blocks != 1) { print "README: " blocks " fortran blocks" > "/dev/stderr"; exit 1 } }' \
  "$readme" >"$work/example.f90"

# shellcheck disable=SC2086  # FLAGS holds several options
"$fc" $flags "$work/example.f90" -I"$moddir" "$flib" -L"$libdir" -lgetanc -Wl,-rpath,"$libdir" \
  -o "$work/example"
ln -s "$sample" "$work/sample"
cd "$work"
./example >example.txt

points="--point 45.2,10.3 --point -33.9,151.2"
# shellcheck disable=SC2086
{
  "$getanc" sample --parm p_water --file1 sample/met_2004200_06.hdf --file2 sample/met_2004200_12.hdf \
    --file3 sample/met_2004200_18.hdf --date 2004-200 --time 09:00 $points | sed '1d; s/^/p_water,/'
  "$getanc" sample --parm press --file1 sample/climatology.hdf --date 2004-200 $points | sed '1d; s/^/press,/'
} >reference.csv

# Line by line: the same parameter, point and flag, the value and uncertainty
# to the four decimals printed.
awk 'NR == FNR { ref[NR] = $0; n = NR; next }
     { split(ref[FNR], r, ",")
       bad = NF != 6 || $1 != r[1] || $2 + 0 != r[2] + 0 || $3 + 0 != r[3] + 0 || $6 + 0 != r[6] + 0
       for (k = 4; k <= 5; k++) { d = $k - r[k]; if (d < 0) d = -d; if (d > 1e-4) bad = 1 }
       if (bad) { print "example: " $0 "\n   getanc: " ref[FNR]; fails++ }
       lines++ }
     END { if (lines != n || n != 4) { print lines " lines, " n " reference lines"; exit 1 }
           if (fails) exit 1
           print "README Fortran example: " lines " values equal those of getanc sample" }' \
  reference.csv example.txt
