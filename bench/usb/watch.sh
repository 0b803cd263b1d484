#!/usr/bin/env bash
# Builds and runs the benchmark of kesto-usb watch on the libftdi backend (libusb's hotplug events)
# with emulated FT232R chips: CPU time while it waits with no device, then devices plugged in one
# after another (time to the first EEPROM read, time to the result line, control transfers each).
# bench/watch.sh measures the same watch on the emulated device library (listing every interval).
# Usage: bench/usb/watch.sh [BUILD_DIR] [IDLE_SECONDS] [DEVICES]   (defaults: build/default, 30, 50)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
seconds=${2:-30}
devices=${3:-50}
[ -f "$build/CMakeCache.txt" ] || cmake --preset default -B "$build"
cmake --build "$build" --target watch_bench >/dev/null
tests/usb/run_emulated.sh "$build/bench/usb/watch_bench" tests/data/ft232r/factory-a600eoe7.hex "$seconds" "$devices"
