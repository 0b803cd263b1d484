#!/usr/bin/env bash
# The fuzz targets of tests/fuzz (libFuzzer, with the address and undefined-behaviour sanitizers):
#   bash scripts/fuzz.sh regress            runs each target over its checked-in corpus (seconds)
#   bash scripts/fuzz.sh campaign SECONDS   fuzzes each target for SECONDS; new inputs go to
#                                           build/fuzz/found/<target>, failing ones to
#                                           build/fuzz/failed/<target> (add those to the corpus)
# Without clang and libFuzzer it says so and does nothing. KESTO_BUILD_ROOT chooses where the
# build goes (default: build/).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-regress}
case "$mode" in
  regress) ;;
  campaign) seconds=${2:?usage: $0 campaign SECONDS} ;;
  *) echo "usage: $0 regress | campaign SECONDS" >&2; exit 2 ;;
esac

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
if ! command -v clang++ >/dev/null || ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  echo "fuzz: skipped: clang++ with libFuzzer not found (scripts/deps.sh test installs clang, libfuzzer-14-dev)"
  exit 0
fi

build=${KESTO_BUILD_ROOT:-build}/fuzz
targets=(ft232r_codec_fuzz hex_reader_fuzz emulation_config_fuzz journal_round_trip_fuzz)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS=-Wno-deprecated-enum-enum-conversion `# libftdi.h request types` \
  -DKESTO_FUZZ=ON -DKESTO_SANITIZE=ON -DKESTO_WERROR=ON -DKESTO_BUILD_GUI=OFF -DKESTO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  corpus=tests/fuzz/corpus/$target
  if [ "$mode" = regress ]; then
    echo "== $target over $(ls "$corpus" | wc -l) inputs"
    if ! "$build/tests/fuzz/$target" -runs=0 "$corpus" >"$build/$target.log" 2>&1; then
      cat "$build/$target.log"
      exit 1
    fi
    tail -n 1 "$build/$target.log"
  else
    found=$build/found/$target failed=$build/failed/$target
    mkdir -p "$found" "$failed"
    echo "== $target for $seconds s"
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$failed/" "$found" "$corpus"
  fi
done
