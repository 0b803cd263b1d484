#!/usr/bin/env bash
# Builds the packages from release builds (presets deb and win64) into <root>/packages:
#   kesto-usb-update_<version>_<arch>.deb   (deb)
#   kesto-usb-update-<version>-win64.zip    (zip)
# Usage: scripts/package.sh [deb|zip|all] (default all). Installs nothing: `bash scripts/deps.sh test`
# does. KESTO_BUILD_ROOT chooses where the builds go (default: build/): <root>/deb, <root>/win64.
set -euo pipefail
cd "$(dirname "$0")/.."

root=${KESTO_BUILD_ROOT:-build}
mkdir -p "$root"
root=$(cd "$root" && pwd)
packages=$root/packages

# package <preset> <CPack generator>
package() {
  local preset=$1 generator=$2
  echo "== package: $preset"
  cmake --preset "$preset" -B "$root/$preset"
  cmake --build "$root/$preset"
  cpack --config "$root/$preset/CPackConfig.cmake" -G "$generator" -B "$packages"
  rm -rf "$packages/_CPack_Packages"
}

case "${1:-all}" in
  deb) package deb DEB ;;
  zip) package win64 ZIP ;;
  all) package deb DEB && package win64 ZIP ;;
  *) echo "usage: $0 [deb|zip|all]" >&2; exit 2 ;;
esac
ls -l "$packages"
