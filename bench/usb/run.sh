#!/usr/bin/env bash
# Builds and runs the USB benchmark: the control transfers of a Refresh and an Update of the program
# on an emulated FT232R, the window's Update and `kesto-usb update` of a unit of each model (0x6001,
# 0x7100, 0x7101; each with its backup, read-back and port reset), `kesto-usb restore` of an image
# that differs in the serial number only, next to libftdi's own EEPROM read and write on the same
# chip, the EEPROM words each sequence wrote where it wrote fewer than all 64, and in how many
# runs each sequence's transfers were alike. The transfers are the figures: it times nothing, since a time of
# an emulated device on a shared machine measures the machine.
# Usage: bench/usb/run.sh [BUILD_DIR] [RUNS]   (default build dir: build/default, 20 runs)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
runs=${2:-20}
[ -f "$build/CMakeCache.txt" ] || cmake --preset default -B "$build"
cmake --build "$build" --target usb_bench
for image in tests/data/ft232r/factory-a600eoe7.hex tests/data/ft232r/um232r-module.hex; do
  echo "== $(basename "$image")"
  tests/usb/run_emulated.sh "$build/bench/usb/usb_bench" "$image" "$runs"
done
