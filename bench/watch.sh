#!/usr/bin/env bash
# kesto-usb watch on the emulated device library (the polling path): the CPU time it uses while no
# device is plugged in (all its threads, in nanoseconds, from /proc/<pid>/task/*/schedstat), and how
# long a device plugged in at a random moment of the listing interval waits for its line (plug-in
# to the line printed after its EEPROM was read), as a distribution against the interval: spread
# evenly over one interval when the listing keeps its pace, plus the handling of one device.
# Usage: bench/watch.sh [BUILD_DIR] [SECONDS] [INTERVAL_MS] [DEVICES]
#        (defaults: build/default, 60, 250, 40)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/default}" && pwd)
seconds=${2:-60}
interval=${3:-250}
devices=${4:-40}
cmake --build "$build" --target kesto-usb kesto_emulated_ftd2xx >/dev/null
program=$build/src/app/cli/kesto-usb
library=$build/tests/emulator/libftd2xx-emulated.so
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_STATE_HOME=$scratch/state

cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ sum += $1 } END { print sum + 0 }'; }

# 1. Idle: no device at all.
: >"$scratch/empty.conf"
KESTO_FTD2XX_EMULATION=$scratch/empty.conf "$program" --library "$library" watch --interval "$interval" \
  >/dev/null &
pid=$!
sleep 1
before=$(cpu_ns "$pid") start=$EPOCHREALTIME
sleep "$seconds"
after=$(cpu_ns "$pid") end=$EPOCHREALTIME
kill -TERM "$pid"
wait "$pid" || true
awk -v ns=$((after - before)) -v s="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" -v i="$interval" 'BEGIN {
  printf "idle, listing every %d ms: %.3f ms CPU in %.1f s = %.4f %% of one core, %.1f us per listing\n",
    i, ns / 1e6, s, 100 * ns / 1e9 / s, ns / 1e3 / (s * 1000 / i) }'

# 2. Plug-in to line: the device is attached while its file exists. Each one is plugged in at a
# random moment, 2 to 3 intervals after the last one was unplugged (so the watch has seen it go).
cp tests/emulator/demo/kesto-demo.hex "$scratch/device.hex"
echo "device device.hex present-while plugged" >"$scratch/plug.conf"
plugged=$scratch/plugged
coproc WATCH { KESTO_FTD2XX_EMULATION=$scratch/plug.conf exec "$program" --library "$library" watch --dry-run \
  --interval "$interval" 2>&1; }
read -r -t 10 -u "${WATCH[0]}" line || { echo "bench: the watch printed no waiting line" >&2; exit 1; }
: >"$scratch/latencies"
for ((n = 0; n < devices; n++)); do
  sleep "$(awk -v r=$((RANDOM * 32768 + RANDOM)) -v i="$interval" 'BEGIN { printf "%.6f", (2 * i + r % (i * 1000) / 1000) / 1000 }')"
  : >"$plugged"
  at=$EPOCHREALTIME
  read -r -t 10 -u "${WATCH[0]}" line || { echo "bench: no line for device $((n + 1))" >&2; exit 1; }
  seen=$EPOCHREALTIME
  rm -f "$plugged"
  case "$line" in
    device\ *) ;;
    *) echo "bench: unexpected line: $line" >&2; exit 1 ;;
  esac
  echo "$at $seen" >>"$scratch/latencies"
done
kill -TERM "$WATCH_PID" 2>/dev/null || true
wait "$WATCH_PID" 2>/dev/null || true
awk -v i="$interval" -f - "$scratch/latencies" <<'AWK'
{ latency[NR] = ($2 - $1) * 1000 }
function sorted_at(q,    k) { k = int(q * (NR - 1) + 0.5) + 1; return sorted[k] }
END {
  for (a = 1; a <= NR; a++) {  # insertion sort: mawk has no asort
    v = latency[a]
    for (b = a - 1; b >= 1 && sorted[b] > v; b--) sorted[b + 1] = sorted[b]
    sorted[b + 1] = v
  }
  printf "%d devices plugged in at random moments, listing every %d ms: plug-in to line\n", NR, i
  split("0,0.1,0.5,0.9,1", qs, ","); split("min,10 %,median,90 %,max", names, ",")
  for (k = 1; k <= 5; k++) printf "  %-7s %7.1f ms = %.2f intervals\n", names[k], sorted_at(qs[k]), sorted_at(qs[k]) / i
  printf "  per fifth of an interval (an even spread over the first five is the listing's pace):\n"
  for (a = 1; a <= NR; a++) { bin = int(latency[a] / (i / 5)); if (bin > 9) bin = 9; count[bin]++ }
  for (bin = 0; bin <= 9; bin++) {
    bar = ""; for (c = 0; c < count[bin]; c++) bar = bar "#"
    printf "  %4d-%-4s ms %3d %s\n", bin * i / 5, bin == 9 ? "" : (bin + 1) * i / 5, count[bin], bar
  }
  for (a = 1; a <= NR; a++) if (latency[a] > i) late++
  printf "  later than one interval: %d of %d\n", late, NR
}
AWK
