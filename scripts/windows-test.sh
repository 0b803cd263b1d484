#!/usr/bin/env bash
# The Windows builds, made here with mingw-w64: the program with its native Win32 window, the
# libraries, their tests and the emulated device library (FTD2XX.dll), for 64-bit and for 32-bit
# Windows. The 64-bit tests run under wine on a private X server (Xvfb), since the window tests
# show real windows; of the 32-bit build, which cannot run here, only its files are checked
# (machine, export names, imports, resources). Installs nothing: `bash scripts/deps.sh test` does.
# KESTO_BUILD_ROOT chooses where the builds go (default: build/): <root>/mingw64, <root>/mingw32.
set -euo pipefail
cd "$(dirname "$0")/.."

root=${KESTO_BUILD_ROOT:-build}
mkdir -p "$root"
root=$(cd "$root" && pwd)

wine_prefix=$root/mingw64/wineprefix
stop_wine() {
  if [ -x /usr/lib/wine/wineserver64 ] && [ -d "$wine_prefix" ]; then
    WINEPREFIX=$wine_prefix /usr/lib/wine/wineserver64 -k >/dev/null 2>&1 || true
  fi
}
trap stop_wine EXIT

for preset in mingw64 mingw32; do
  echo "== $preset"
  cmake --preset "$preset" -B "$root/$preset"
  if [ "$preset" = mingw64 ] && ! grep -q '^KESTO_WINE64_LOADER:FILEPATH=/' "$root/$preset/CMakeCache.txt"; then
    echo "wine64 was not found: the 64-bit Windows tests cannot run (bash scripts/deps.sh test installs it)" >&2
    exit 1
  fi
  cmake --build "$root/$preset"
  # The programs' sizes, in the log whether or not their budget holds.
  ctest --test-dir "$root/$preset" -R '^windows_program_sizes$' -V | grep -E 'bytes|budget' || true
  if [ "$preset" = mingw64 ]; then
    xvfb-run --auto-servernum --server-args='-screen 0 1024x768x24' \
      ctest --test-dir "$root/$preset" --output-on-failure --timeout 300
  else
    ctest --test-dir "$root/$preset" --output-on-failure --timeout 300
  fi
done
