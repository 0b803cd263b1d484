#!/usr/bin/env bash
# kesto-usb watch with no device plugged in: the CPU time it uses while it waits (user + system,
# from /proc), and how long a device that appears waits before its EEPROM is read, on the
# emulated device library (the polling path).
# Usage: bench/watch.sh [BUILD_DIR] [SECONDS] [INTERVAL_MS]   (defaults: build/default, 30, 250)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/default}" && pwd)
seconds=${2:-30}
interval=${3:-250}
cmake --build "$build" --target kesto-usb kesto_emulated_ftd2xx >/dev/null
program=$build/src/app/cli/kesto-usb
library=$build/tests/emulator/libftd2xx-emulated.so
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_STATE_HOME=$scratch/state

# 1. Idle: no device at all.
: > "$scratch/empty.conf"
KESTO_FTD2XX_EMULATION=$scratch/empty.conf "$program" --library "$library" watch --interval "$interval" \
  > /dev/null &
pid=$!
sleep 1
read -r -a before < <(cut -d' ' -f14,15 "/proc/$pid/stat")
sleep "$seconds"
read -r -a after < <(cut -d' ' -f14,15 "/proc/$pid/stat")
kill -TERM "$pid"
wait "$pid" || true
ticks=$(getconf CLK_TCK)
used=$(( (after[0] + after[1]) - (before[0] + before[1]) ))
awk -v used="$used" -v ticks="$ticks" -v s="$seconds" -v i="$interval" 'BEGIN {
  printf "idle, polling every %d ms: %.3f s CPU in %d s = %.3f %% of one core\n", i, used / ticks, s, 100 * used / ticks / s }'

# 2. Appearance to read: a device plugged in at the second list call; the time from that call to
# the first EEPROM read is at most one interval, measured end to end over 20 devices.
cp tests/emulator/demo/kesto-demo.hex "$scratch/device.hex"
: > "$scratch/plug.conf"
for n in $(seq 1 20); do
  echo "device device.hex plug-at $((2 * n)) unplug-at $((2 * n + 1)) location 0x111" >> "$scratch/plug.conf"
done
start=$(date +%s%N)
KESTO_FTD2XX_EMULATION=$scratch/plug.conf "$program" --library "$library" watch --dry-run --count 20 \
  --interval "$interval" > /dev/null
end=$(date +%s%N)
awk -v ns=$((end - start)) -v i="$interval" 'BEGIN {
  printf "20 devices, each plugged in at a list call: %.0f ms per device (one listing every %d ms)\n", ns / 1e6 / 20, i }'
