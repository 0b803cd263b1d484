#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite in stages: the default build, the
# sanitizer build, the fuzz targets over their corpora, the Windows cross builds and the packages.
# Every stage runs, also after one before it failed; at the end one line per stage says whether it
# passed, with CTest's count where the stage runs CTest, and the script exits 1 when any stage
# failed. KESTO_BUILD_ROOT chooses where the builds go (default: build/).
set -uo pipefail
cd "$(dirname "$0")/.." || exit

bash scripts/deps.sh test || exit

root=${KESTO_BUILD_ROOT:-build}
export QT_QPA_PLATFORM=offscreen
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

ctest_stage() {
  local preset=$1
  cmake --preset "$preset" -B "$root/$preset" && cmake --build "$root/$preset" || return
  if [ "$preset" = asan ]; then
    export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  fi
  ctest --test-dir "$root/$preset" --output-on-failure --timeout 300
}

# What CTest's summary lines in a stage's output add up to: "510 tests", "3 of 510 tests failed",
# or nothing where no CTest ran.
ctest_count() {
  sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\1 \2/p' "$1" |
    awk '{failed += $1; total += $2} END {if (total && failed) print failed " of " total " tests failed";
                                          else if (total) print total " tests"}'
}

summary=()
failed=false
# stage NAME COMMAND...: runs one stage, its output shown as it comes, and notes how it ended.
stage() {
  local name=$1 result=passed count
  shift
  echo "== $name"
  ("$@") 2>&1 | tee "$logs/$name" || { result=failed; failed=true; }
  count=$(ctest_count "$logs/$name")
  [ "$result" = failed ] && [[ $count != *failed ]] && count=${count:+$count passed}
  summary+=("$name: $result${count:+ ($count)}")
}

stage default ctest_stage default
stage asan ctest_stage asan
stage fuzz bash scripts/fuzz.sh regress
stage windows bash scripts/windows-test.sh
stage packages bash scripts/package-test.sh

echo "== summary"
printf '%s\n' "${summary[@]}"
[ "$failed" = false ]
