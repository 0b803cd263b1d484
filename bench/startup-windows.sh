#!/usr/bin/env bash
# Start-up benchmark of the Windows program under wine: time from launch to the first frame with
# all controls painted, CPU time and peak working set, against the demo device through the
# emulated FTD2XX.dll (stripped), held against a window of the same content in plain Win32
# controls (Tahoma 8 pt, common controls 6, no theme) that loads the same FTD2XX.dll, with an empty
# Win32 window of the same client size as a second line, and a program that does nothing (wine's
# own start-up) as the floor. Runs in interleaved rounds under Xvfb, one start of each per round in
# turns, and prints the medians and, round by round, the ratios to the plain window as min /
# median / max (goal: CPU time and peak working set within 1.05x at the median; the first frame is
# reported), then each figure minus the empty program's, so that the program's own share shows,
# and the size of the program file.
#   bash bench/startup-windows.sh [rounds]     KESTO_BUILD_ROOT: where the build goes (build/)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-device.sh
source scripts/windows-program.sh

if [ "${1:-}" != --measure ]; then
  runs=${1:-15}
  bash scripts/deps.sh test
  build=${KESTO_BUILD_ROOT:-build}/bench-windows
  build_windows_program "$build" kesto_bare_window kesto_plain_window kesto_empty_program >/dev/null
  exec xvfb-run --auto-servernum --server-args='-screen 0 1024x768x24' bash "$0" --measure "$build" "$runs"
fi

build=$2 runs=$3
loader=$(wine_loader)
server=$(dirname "$loader")/wineserver64
[ -x "$server" ] || server=$(dirname "$loader")/wineserver
export WINEPREFIX=$(cd "$build" && pwd)/wineprefix
mkdir -p "$WINEPREFIX"
"$server" -p60 </dev/null >/dev/null 2>&1  # one server for every run, started before the clock
make_demo_device
trap '"$server" -k >/dev/null 2>&1 || true; rm -rf "$demo_dir"' EXIT
place_windows_program "$build"
cp "$build/bench/startup/kesto_bare_window.exe" "$build/bench/startup/kesto_plain_window.exe" \
  "$build/bench/startup/kesto_empty_program.exe" "$demo_dir/"
# The program and the plain window load the same library: stripped, as a vendor's library is.
"$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")" "$demo_dir/FTD2XX.dll"
report=$demo_dir/first-frame
KESTO_REPORT_FIRST_FRAME=$("$loader" winepath -w "$report" 2>/dev/null)
export KESTO_REPORT_FIRST_FRAME

# Runs one start-up; prints "<milliseconds to the first frame> <CPU milliseconds> <peak working set kB>
# <peak resident kB>".
measure_once() {
  local start=$EPOCHREALTIME line="" hwm cpu_ns
  rm -f "$report"
  "$loader" "$1" </dev/null >/dev/null 2>&1 &
  local pid=$!
  local waited=0
  while [ ! -s "$report" ] && ((waited++ < 3000)); do sleep 0.01; done
  sleep 0.2  # let the first frame's work settle before reading the peak
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  cpu_ns=$(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { print sum + 0 }')  # all threads
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -s "$report" ] && read -r line <"$report"
  case "$line" in
    first-frame\ *) ;;
    *) echo "bench: $1 showed no frame" >&2; return 1 ;;
  esac
  set -- $line
  awk -v ns="$2" -v ws="$3" -v start="$start" -v kb="$hwm" -v cpu="$cpu_ns" \
    'BEGIN { printf "%.1f %.1f %d %d\n", ns / 1e6 - start * 1000, cpu / 1e6, ws / 1024, kb }'
}

program=$windows_program
plain=$demo_dir/kesto_plain_window.exe
bare=$demo_dir/kesto_bare_window.exe
empty=$demo_dir/kesto_empty_program.exe
for start in "$program" "$plain" "$bare" "$empty"; do
  measure_once "$start" >/dev/null  # prepare the prefix and warm the caches for all four
done
: >"$demo_dir/rounds"
for ((round = 0; round < runs; round++)); do
  # Each round starts with another of the four, so that none always follows the same one.
  for ((turn = 0; turn < 4; turn++)); do
    case $(((round + turn) % 4)) in
      0) measure_once "$program" >"$demo_dir/program" ;;
      1) measure_once "$plain" >"$demo_dir/plain" ;;
      2) measure_once "$bare" >"$demo_dir/bare" ;;
      3) measure_once "$empty" >"$demo_dir/empty" ;;
    esac
  done
  paste -d' ' "$demo_dir/program" "$demo_dir/plain" "$demo_dir/bare" "$demo_dir/empty" >>"$demo_dir/rounds"
done

echo "Windows program under wine: start-up against the same window in plain Win32 controls"
# CPU time up to the first frame (plus the settling pause) varies far less than wall-clock time
# when the machine is busy with other work.
awk -v n=4 -v labels='first frame,CPU time,peak working set,peak resident' -v units='ms,ms,MiB,MiB' \
  -v divisors='1,1,1024,1024' -v goals='reported,<= 1.05x,<= 1.05x,' -v toolkit=Win32 -v floor=1 \
  -f bench/startup_table.awk "$demo_dir/rounds"
echo "Program file: $(stat -c %s "$build/src/app/KESTO_USB_Update_for_WIN8_1.exe") bytes"
