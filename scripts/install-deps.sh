#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, skipping
# those already present. As root it runs apt-get; otherwise it prints the line to run.
# `install-deps.sh deb` adds what `make deb` needs to build and check the packages.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  man-db groff-base
  libhdf4-alt-dev hdf4-tools
  libnetcdf-dev libhdf5-dev netcdf-bin
  libgtest-dev libgmock-dev libbenchmark-dev
  gfortran python3 python3-numpy
  libcli11-dev libcsv-dev help2man gmt-gshhg-low python3-setuptools python3-pip python3-wheel
  libudunits2-dev python3-netcdf4 python3-xarray python3-scipy
  libsqlite3-dev python3-pandas python3-dask python3-distributed
  libssl-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  libcairo2-dev libpango1.0-dev fonts-dejavu-core poppler-utils librsvg2-bin
  libeccodes-dev libeccodes-tools libblosc-dev zlib1g-dev
  python3-eccodes python3-zarr python3-numcodecs hdf5-filter-plugin-blosc-serial
)
deb_packages=(
  debhelper dh-python dpkg-dev fakeroot lintian
)
if [ "${1:-}" = deb ]; then
  packages+=("${deb_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "missing packages; run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
