# Sourced by run.sh --windows, screenshot-windows.sh and bench/startup-windows.sh: the Windows
# program cross-built with mingw-w64 and started under wine (64-bit loader, a prefix inside the
# build folder), beside the emulated FTD2XX.dll in the demo device's scratch folder, where the
# program's own search for the vendor library finds it.

# build_windows_program <build folder> [target...]: builds the program, the emulated device
# library and the further targets named.
build_windows_program() {
  local build=$1 repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cmake -S "$repo" -B "$build" -G Ninja --toolchain "$repo/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKESTO_BUILD_GUI=OFF -DKESTO_WERROR=ON -DKESTO_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target KESTO_USB_Update_for_WIN8_1 kesto_emulated_ftd2xx "${@:2}"
}

# wine_loader: the 64-bit loader (the `wine` wrapper may choose the 32-bit one).
wine_loader() {
  local loader
  for loader in /usr/lib/wine/wine64 /usr/lib64/wine/wine64 "$(command -v wine64 || true)"; do
    if [ -n "$loader" ] && [ -x "$loader" ]; then
      echo "$loader"
      return
    fi
  done
  echo "wine64 was not found (bash scripts/deps.sh test installs it)" >&2
  return 1
}

# place_windows_program <build folder>: after make_demo_device, puts the program and FTD2XX.dll
# into demo_dir; sets windows_program and, for the emulated library, KESTO_FTD2XX_EMULATION in
# wine's own path form.
place_windows_program() {
  local build=$1
  cp "$build/src/app/KESTO_USB_Update_for_WIN8_1.exe" "$build/tests/emulator/FTD2XX.dll" "$demo_dir/"
  windows_program=$demo_dir/KESTO_USB_Update_for_WIN8_1.exe
  export WINEPREFIX=${WINEPREFIX:-$(cd "$build" && pwd)/wineprefix} WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=mscoree,mshtml=
  mkdir -p "$WINEPREFIX"
  KESTO_FTD2XX_EMULATION=$("$(wine_loader)" winepath -w "$demo_config" 2>/dev/null)
  export KESTO_FTD2XX_EMULATION
}
