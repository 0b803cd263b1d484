#!/usr/bin/env bash
# Pictures the program against the demo device after a press on Refresh, under Xvfb, into
# docs/screenshot.png. KESTO_BUILD_ROOT chooses where the build goes (default: build/).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-device.sh

readonly title='Update KESTO USB configuration'
readonly refresh_x=451 refresh_y=67  # centre of Refresh (Button1 at 414,55, 75 x 25) in the window

if [ "${1:-}" != --inside-xvfb ]; then
  bash scripts/deps.sh test
  build=${KESTO_BUILD_ROOT:-build}/screenshot
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target KESTO_USB_Update_for_WIN8_1 kesto_emulated_ftd2xx kesto_window_grab
  mkdir -p docs
  exec xvfb-run --auto-servernum --server-args='-screen 0 800x480x24' bash "$0" --inside-xvfb "$build"
fi

build=$2
make_demo_device
unset QT_QPA_PLATFORM
KESTO_FTD2XX_EMULATION=$demo_config "$build/src/app/KESTO_USB_Update_for_WIN8_1" \
  --library "$build/tests/emulator/libftd2xx-emulated.so" &
program=$!
trap 'kill "$program" 2>/dev/null; rm -rf "$demo_dir"' EXIT

window=$(timeout 30 xdotool search --sync --onlyvisible --name "^$title\$" | head -n 1)
sleep 0.5
xdotool mousemove --window "$window" "$refresh_x" "$refresh_y" click 1
sleep 1
"$build/tests/app/kesto_window_grab" "$window" docs/screenshot.png
echo "Saved docs/screenshot.png"
