#!/usr/bin/env bash
# Start-up benchmark of the Windows program under wine: time from launch to the first painted
# frame and peak memory, against the demo device through the emulated FTD2XX.dll, side by side
# with a bare Win32 window of the same client size, alternating the two in one run under Xvfb.
# Prints the medians and the ratios (goal: within 1.1x) and the size of the program file.
#   bash bench/startup-windows.sh [runs]     KESTO_BUILD_ROOT: where the build goes (build/)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-device.sh
source scripts/windows-program.sh

if [ "${1:-}" != --measure ]; then
  runs=${1:-15}
  bash scripts/deps.sh test
  build=${KESTO_BUILD_ROOT:-build}/bench-windows
  build_windows_program "$build" kesto_bare_window >/dev/null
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
cp "$build/bench/startup/kesto_bare_window.exe" "$demo_dir/"
report=$demo_dir/first-frame
KESTO_REPORT_FIRST_FRAME=$("$loader" winepath -w "$report" 2>/dev/null)
export KESTO_REPORT_FIRST_FRAME

# Runs one start-up; prints "<milliseconds to the first frame> <peak working set kB> <peak resident kB>
# <CPU milliseconds>".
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
    'BEGIN { printf "%.1f %d %d %.1f\n", ns / 1e6 - start * 1000, ws / 1024, kb, cpu / 1e6 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

program=$windows_program
bare=$demo_dir/kesto_bare_window.exe
measure_once "$program" >/dev/null  # prepare the prefix and warm the caches for both
measure_once "$bare" >/dev/null
: >"$demo_dir/program" >"$demo_dir/bare"
for ((run = 0; run < runs; run++)); do
  measure_once "$program" >>"$demo_dir/program"
  measure_once "$bare" >>"$demo_dir/bare"
done

column() { cut -d' ' -f"$2" "$demo_dir/$1" | median; }
echo "Windows program under wine: start-up to the first frame and peak memory, median of $runs runs each"
awk -v pm="$(column program 1)" -v bm="$(column bare 1)" -v pw="$(column program 2)" -v bw="$(column bare 2)" \
  -v pr="$(column program 3)" -v br="$(column bare 3)" -v pc="$(column program 4)" -v bc="$(column bare 4)" 'BEGIN {
  printf "%-20s %12s %18s %18s %12s\n", "", "first frame", "peak working set", "peak resident", "CPU time"
  printf "%-20s %9.1f ms %14.1f MiB %14.1f MiB %9.1f ms\n", "KESTO USB Update", pm, pw / 1024, pr / 1024, pc
  printf "%-20s %9.1f ms %14.1f MiB %14.1f MiB %9.1f ms\n", "bare Win32 window", bm, bw / 1024, br / 1024, bc
  printf "%-20s %11.2fx %17.2fx %17.2fx %11.2fx\n", "ratio", pm / bm, pw / bw, pr / br, pc / bc
  printf "%-20s %12s\n", "goal", "<= 1.10x"
}'
# CPU time up to the first frame (plus the settling pause) varies far less than wall-clock time
# when the machine is busy with other work.
paste -d' ' "$demo_dir/program" "$demo_dir/bare" | awk '{ printf "run %2d: program %7.1f ms, bare %7.1f ms\n", NR, $1, $5 }'
echo "Program file: $(stat -c %s "$build/src/app/KESTO_USB_Update_for_WIN8_1.exe") bytes"
