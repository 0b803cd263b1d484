#!/usr/bin/env bash
# Pictures the Windows program under wine against the demo device after a press on Refresh,
# under Xvfb, into docs/screenshot-windows.png. KESTO_BUILD_ROOT chooses where the build goes
# (default: build/).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-device.sh
source scripts/windows-program.sh

readonly title='Update KESTO USB configuration'
readonly refresh_x=451 refresh_y=67  # centre of Refresh (Button1 at 414,55, 75 x 25) in the window

if [ "${1:-}" != --inside-xvfb ]; then
  bash scripts/deps.sh test
  build=${KESTO_BUILD_ROOT:-build}/screenshot-windows
  build_windows_program "$build"
  mkdir -p docs
  exec xvfb-run --auto-servernum --server-args='-screen 0 800x480x24' bash "$0" --inside-xvfb "$build"
fi

build=$2
make_demo_device
program=
trap '[ -z "$program" ] || kill "$program" 2>/dev/null; wait 2>/dev/null; rm -rf "$demo_dir"' EXIT
place_windows_program "$build"
loader=$(wine_loader)
"$loader" "$windows_program" &
program=$!

# The first start of a fresh prefix prepares it first.
window=$(timeout 180 xdotool search --sync --onlyvisible --name "^$title\$" | head -n 1)
sleep 1
xdotool mousemove --window "$window" "$refresh_x" "$refresh_y" click 1
sleep 1
xdotool mousemove --window "$window" 300 10  # the pointer off the buttons
sleep 0.5
import -window "$window" docs/screenshot-windows.png
echo "Saved docs/screenshot-windows.png"
