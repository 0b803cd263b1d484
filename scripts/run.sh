#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts one.
#   bash scripts/run.sh          the window against the emulated device library with a demo KESTO
#                                device (0x7100, not yet updated): press Refresh, then Update
#   bash scripts/run.sh kesto-usb ARGS...      the command-line programs against the demo device
#   bash scripts/run.sh ft232r-image ARGS...   (no display needed); see below
#   bash scripts/run.sh --real [kesto-usb ARGS...]  against a real device (FTDI's libftd2xx, or
#                                libftdi on Linux)
#   bash scripts/run.sh --windows  the Windows program (cross-built with mingw-w64) under wine,
#                                against the same demo device through the emulated FTD2XX.dll
# The window's demo device is a scratch copy removed when the window closes. The command-line
# programs share one demo device that persists, with its backups and journal, in
# build/run/demo (its emulation.conf, and state/kesto-usb-update/) until --fresh before the
# program's name, or alone, starts it afresh.
#   eval "$(bash scripts/run.sh --env)"  puts the command-line programs first on PATH and points
#                                them at the demo device in the caller's shell, so that a command they
#                                print (such as the restore command after a broken write) can be
#                                pasted as it is
# Further arguments go to the program. KESTO_BUILD_ROOT chooses where the build goes (default:
# build/); KESTO_RUN_PREBUILT names a build folder whose programs are taken as they are.
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."
repo=$PWD
source scripts/demo-device.sh

mode=demo
if [ "${1:-}" = --real ] || [ "${1:-}" = --windows ]; then
  mode=${1#--}
  shift
fi
fresh=false
show_env=false
if [ "$mode" = demo ] && [ "${1:-}" = --env ]; then
  show_env=true
  shift
fi
if [ "$mode" = demo ] && [ "${1:-}" = --fresh ]; then
  fresh=true
  shift
fi

build=${KESTO_BUILD_ROOT:-build}/run
demo_home=$build/demo

# build_programs TARGET...: the build, its progress on stderr (nothing when it is up to date).
build_programs() {
  bash scripts/deps.sh run >&2
  # Once configured, the build itself configures again when a CMakeLists.txt changed.
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "$@" 2>&1 | sed '/^ninja: no work to do/d' >&2
}

# command_line_programs: the build folder of the command-line programs, built first when needed.
command_line_programs() {
  local programs=$build
  if [ -n "${KESTO_RUN_PREBUILT:-}" ]; then
    programs=$KESTO_RUN_PREBUILT
  else
    build_programs kesto-usb ft232r_image_tool kesto_emulated_ftd2xx
  fi
  cd "$programs" && pwd
}

# demo_folder: the command-line demo device's folder, filled afresh when asked or missing.
demo_folder() {
  if [ "$fresh" = true ] || [ ! -f "$demo_home/emulation.conf" ]; then
    rm -rf "$demo_home"
    fill_demo_folder "$demo_home"
  fi
  cd "$demo_home" && pwd
}

# run_command_line PROGRAM ARGS...: kesto-usb or ft232r-image, run from the caller's folder, with
# the programs first on PATH as --env puts them.
run_command_line() {
  local programs name=$1
  shift
  programs=$(command_line_programs)
  export PATH=$programs/src/app/cli:$programs/tools:$PATH
  local program=$programs/src/app/cli/kesto-usb
  [ "$name" = kesto-usb ] || program=$programs/tools/ft232r-image
  if [ "$mode" = real ] || [ "$name" = ft232r-image ]; then
    cd "$caller_dir" && exec "$program" "$@"
  fi
  local demo
  demo=$(demo_folder)
  cd "$caller_dir"
  XDG_STATE_HOME=$demo/state KESTO_FTD2XX_EMULATION=$demo/emulation.conf exec "$program" \
    --library "$programs/tests/emulator/libftd2xx-emulated.so" "$@"
}

# The shell lines of --env: the programs first on PATH, the demo's state folder and device.
print_environment() {
  local programs demo
  programs=$(command_line_programs)
  demo=$(demo_folder)
  printf 'export PATH=%q:"$PATH"\n' "$programs/src/app/cli:$programs/tools"
  printf 'export XDG_STATE_HOME=%q\n' "$demo/state"
  printf 'export KESTO_FTD2XX_EMULATION=%q\n' "$demo/emulation.conf"
}

if [ "$show_env" = true ]; then
  print_environment
  exit 0
fi
case "${1:-}" in
  kesto-usb | ft232r-image) run_command_line "$@" ;;
esac
if [ "$fresh" = true ]; then
  rm -rf "$demo_home"
  fill_demo_folder "$demo_home"
  echo "run.sh: the command-line demo device starts afresh in $demo_home (product id 0x7100, not yet updated)."
  exit 0
fi

if ! have_display; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set) for the window; run it in a desktop session," >&2
  echo "or try the command-line programs, which need none: bash scripts/run.sh kesto-usb list" >&2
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

build_programs KESTO_USB_Update_for_WIN8_1 kesto-usb ft232r_image_tool kesto_emulated_ftd2xx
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
