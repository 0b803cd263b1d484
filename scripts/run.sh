#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
#   bash scripts/run.sh          against the emulated device library with a demo KESTO device
#                                (0x7100, not yet updated): press Refresh, then Update
#   bash scripts/run.sh --real   against a real device (FTDI's libftd2xx, or libftdi on Linux)
#   bash scripts/run.sh --windows  the Windows program (cross-built with mingw-w64) under wine,
#                                against the same demo device through the emulated FTD2XX.dll
# Further arguments go to the program. KESTO_BUILD_ROOT chooses where the build goes (default: build/).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-device.sh

mode=demo
if [ "${1:-}" = --real ] || [ "${1:-}" = --windows ]; then
  mode=${1#--}
  shift
fi

if ! have_display; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); run it in a desktop session." >&2
  exit 1
fi

if [ "$mode" = windows ]; then
  source scripts/windows-program.sh
  bash scripts/deps.sh test  # mingw-w64 and wine are among the test packages
  build=${KESTO_BUILD_ROOT:-build}/run-windows
  build_windows_program "$build"
  make_demo_device
  trap 'rm -rf "$demo_dir"' EXIT
  trap 'exit 130' INT TERM HUP
  place_windows_program "$build"
  echo "Demo KESTO device: $demo_dir/kesto-demo.hex (product id 0x7100, not yet updated). Press Refresh, then Update."
  echo "(The first start of wine in $WINEPREFIX prepares it, which takes a while.)"
  "$(wine_loader)" "$windows_program" "$@"
  exit
fi

bash scripts/deps.sh run
build=${KESTO_BUILD_ROOT:-build}/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target KESTO_USB_Update_for_WIN8_1 kesto-usb kesto_emulated_ftd2xx
program=$build/src/app/KESTO_USB_Update_for_WIN8_1

if [ "$mode" = real ]; then
  "$program" "$@"
  exit
fi

make_demo_device
trap 'rm -rf "$demo_dir"' EXIT
trap 'exit 130' INT TERM HUP  # the scratch copy goes on these too
echo "Demo KESTO device: $demo_dir/kesto-demo.hex (product id 0x7100, not yet updated). Press Refresh, then Update."
echo "Backups of the demo device go to $demo_dir/state/kesto-usb-update/backups, removed with it."
XDG_STATE_HOME=$demo_dir/state KESTO_FTD2XX_EMULATION=$demo_config "$program" --library "$build/tests/emulator/libftd2xx-emulated.so" "$@"
