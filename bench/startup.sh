#!/usr/bin/env bash
# Start-up benchmark: time from launch to the first painted frame (all controls painted), CPU time
# and peak memory (VmHWM) of the program against the demo device, held against a window of the
# same content in plain Qt Widgets (default style, no theme, no device library), with an empty Qt
# window of the same size as a second line. Runs under Xvfb (or Qt's offscreen platform with
# --offscreen) in interleaved rounds, one start of each window per round in turns, and prints the
# medians and, round by round, the ratios to the plain window as min / median / max (goal: CPU
# time within 1.05x and peak memory within 1.03x at the median; the first frame is reported).
#   bash bench/startup.sh [--offscreen] [rounds]     KESTO_BUILD_ROOT: where the build goes (build/)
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
  cmake --build "$build" --target KESTO_USB_Update_for_WIN8_1 kesto_emulated_ftd2xx kesto_bare_window \
    kesto_plain_window >/dev/null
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

# Runs one start-up; prints "<milliseconds to the first frame> <CPU milliseconds> <peak resident kB>".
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
    'BEGIN { printf "%.1f %.1f %d\n", ns / 1e6 - start * 1000, cpu / 1e6, kb }'
}

# The demo device's configuration is in the environment of all three: an `env` in front of the
# program alone would be a second program started in its process, its CPU time counted as the
# program's. The plain and bare windows read no such variable.
export KESTO_FTD2XX_EMULATION=$demo_config
program=("$build/src/app/KESTO_USB_Update_for_WIN8_1" --library "$build/tests/emulator/libftd2xx-emulated.so")
plain=("$build/bench/startup/kesto_plain_window")
bare=("$build/bench/startup/kesto_bare_window")

measure_once "${program[@]}" >/dev/null  # warm the caches for all three
measure_once "${plain[@]}" >/dev/null
measure_once "${bare[@]}" >/dev/null
: >"$demo_dir/rounds"
for ((round = 0; round < runs; round++)); do
  # Each round starts with another of the three, so that none always follows the same one.
  for ((turn = 0; turn < 3; turn++)); do
    case $(((round + turn) % 3)) in
      0) measure_once "${program[@]}" >"$demo_dir/program" ;;
      1) measure_once "${plain[@]}" >"$demo_dir/plain" ;;
      2) measure_once "${bare[@]}" >"$demo_dir/bare" ;;
    esac
  done
  paste -d' ' "$demo_dir/program" "$demo_dir/plain" "$demo_dir/bare" >>"$demo_dir/rounds"
done

echo "Start-up of the program against the same window in plain Qt Widgets ($platform)"
# CPU time up to the first frame is shown beside the wall-clock time: it varies far less when the
# machine is busy with other work.
awk -v n=3 -v labels='first frame,CPU time,peak memory' -v units='ms,ms,MiB' -v divisors='1,1,1024' \
  -v goals='reported,<= 1.05x,<= 1.03x' -v toolkit=Qt -f bench/startup_table.awk "$demo_dir/rounds"
