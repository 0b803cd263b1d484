#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing for building and running (run) or for the
# whole test suite (test). Uses sudo when not root.
set -euo pipefail

run_packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-extra
  libftdi1-dev libusb-1.0-0-dev
  libcli11-dev nlohmann-json3-dev  # header-only, for kesto-usb (also in the Windows cross builds)
  googletest libgtest-dev libgmock-dev  # the emulated device is built with the tests
)
test_packages=(
  "${run_packages[@]}"
  googletest libgtest-dev libgmock-dev
  xvfb xauth xdotool
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64 wine64 wine
  fonts-wine imagemagick x11-apps  # Tahoma for wine; pictures of the Windows window
  umockdev libumockdev-dev
  lintian desktop-file-utils appstream dpkg-dev unzip  # scripts/package-test.sh
  clang libclang-rt-14-dev libfuzzer-14-dev  # the fuzz targets' regression run
)

case "${1:-test}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
