#!/usr/bin/env bash
# Start-up benchmark: time from launch to the first painted frame, and peak memory (VmHWM), of the
# program against the demo device, side by side with a bare Qt window of the same size. Runs under
# Xvfb (or Qt's offscreen platform with --offscreen), alternating the two, and prints the medians
# and the ratios (goal: within 1.1x on time and 1.2x on memory).
#   bash bench/startup.sh [--offscreen] [runs]     KESTO_BUILD_ROOT: where the build goes (build/)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-device.sh

if [ "${1:-}" != --measure ]; then
  platform=xvfb
  if [ "${1:-}" = --offscreen ]; then
    platform=offscreen
    shift
  fi
  runs=${1:-15}
  bash scripts/deps.sh test
  build=${KESTO_BUILD_ROOT:-build}/bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTO_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target KESTO_USB_Update_for_WIN8_1 kesto_emulated_ftd2xx kesto_bare_window >/dev/null
  if [ "$platform" = offscreen ]; then
    QT_QPA_PLATFORM=offscreen exec bash "$0" --measure "$build" "$runs" offscreen
  fi
  unset QT_QPA_PLATFORM
  exec xvfb-run --auto-servernum --server-args='-screen 0 1024x768x24' bash "$0" --measure "$build" "$runs" Xvfb
fi

build=$2 runs=$3 platform=$4
make_demo_device
fifo=$demo_dir/first-frame
mkfifo "$fifo"
trap 'rm -rf "$demo_dir"' EXIT

# Runs one start-up; prints "<milliseconds to the first frame> <peak resident kB> <CPU milliseconds>".
measure_once() {
  local start=$EPOCHREALTIME line hwm cpu_ns
  KESTO_REPORT_FIRST_FRAME=1 "$@" >"$fifo" 2>/dev/null &
  local pid=$!
  read -r line <"$fifo" || true
  sleep 0.2  # let the first frame's work settle before reading the peak
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  cpu_ns=$(cat /proc/"$pid"/task/*/schedstat | awk '{ sum += $1 } END { print sum }')  # all threads
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  case "$line" in
    first-frame\ *) ;;
    *) echo "bench: $1 showed no frame" >&2; return 1 ;;
  esac
  awk -v ns="${line#first-frame }" -v start="$start" -v kb="$hwm" -v cpu="$cpu_ns" \
    'BEGIN { printf "%.1f %d %.1f\n", ns / 1e6 - start * 1000, kb, cpu / 1e6 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

program=("env" "KESTO_FTD2XX_EMULATION=$demo_config" "$build/src/app/KESTO_USB_Update_for_WIN8_1"
  --library "$build/tests/emulator/libftd2xx-emulated.so")
bare=("$build/bench/startup/kesto_bare_window")

measure_once "${program[@]}" >/dev/null  # warm the caches for both
measure_once "${bare[@]}" >/dev/null
: >"$demo_dir/program" >"$demo_dir/bare"
for ((run = 0; run < runs; run++)); do
  measure_once "${program[@]}" >>"$demo_dir/program"
  measure_once "${bare[@]}" >>"$demo_dir/bare"
done

program_ms=$(cut -d' ' -f1 "$demo_dir/program" | median)
bare_ms=$(cut -d' ' -f1 "$demo_dir/bare" | median)
program_kb=$(cut -d' ' -f2 "$demo_dir/program" | median)
bare_kb=$(cut -d' ' -f2 "$demo_dir/bare" | median)
program_cpu=$(cut -d' ' -f3 "$demo_dir/program" | median)
bare_cpu=$(cut -d' ' -f3 "$demo_dir/bare" | median)

echo "Start-up to the first frame and peak memory, median of $runs runs each ($platform)"
# CPU time up to the first frame is shown beside the wall-clock time: it varies far less when the
# machine is busy with other work.
awk -v pm="$program_ms" -v bm="$bare_ms" -v pk="$program_kb" -v bk="$bare_kb" -v pc="$program_cpu" -v bc="$bare_cpu" \
  'BEGIN {
  printf "%-18s %12s %16s %14s\n", "", "first frame", "peak memory", "CPU time"
  printf "%-18s %9.1f ms %12.1f MiB %11.1f ms\n", "KESTO USB Update", pm, pk / 1024, pc
  printf "%-18s %9.1f ms %12.1f MiB %11.1f ms\n", "bare Qt window", bm, bk / 1024, bc
  printf "%-18s %11.2fx %15.2fx %13.2fx\n", "ratio", pm / bm, pk / bk, pc / bc
  printf "%-18s %12s %16s\n", "goal", "<= 1.10x", "<= 1.20x"
}'
