#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: the default build and the
# sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test

export QT_QPA_PLATFORM=offscreen
for preset in default asan; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
