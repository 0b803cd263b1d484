#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: the default build, the
# sanitizer build, the fuzz targets over their corpora and the Windows cross builds. KESTO_BUILD_ROOT chooses where the builds go (default: build/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test

root=${KESTO_BUILD_ROOT:-build}
export QT_QPA_PLATFORM=offscreen
for preset in default asan; do
  echo "== $preset"
  cmake --preset "$preset" -B "$root/$preset"
  cmake --build "$root/$preset"
  if [ "$preset" = asan ]; then
    export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  fi
  ctest --test-dir "$root/$preset" --output-on-failure --timeout 300
done

echo "== fuzz targets over their corpora"
bash scripts/fuzz.sh regress

echo "== windows"
bash scripts/windows-test.sh

echo "== packages"
bash scripts/package-test.sh
