# Sourced by run.sh, screenshot.sh and bench/startup.sh: copies of the demo KESTO device (product
# id 0x7100, not yet updated, tests/emulator/demo/), so that an update rewrites a copy and never
# the image in the repository.

# fill_demo_folder DIR: puts the demo device's image and its emulation.conf into DIR.
fill_demo_folder() {
  local repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  mkdir -p "$1"
  cp "$repo/tests/emulator/demo/kesto-demo.hex" "$repo/tests/emulator/demo/emulation.conf" "$1/"
}

# make_demo_device: creates a scratch copy and sets demo_dir and demo_config; the caller removes demo_dir.
make_demo_device() {
  demo_dir=$(mktemp -d "${XDG_RUNTIME_DIR:-/tmp}/kesto-demo-XXXX")
  fill_demo_folder "$demo_dir"
  demo_config=$demo_dir/emulation.conf
}

# have_display: true when a window can be shown (an X or Wayland display, or a Qt platform chosen).
have_display() {
  [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${QT_QPA_PLATFORM:-}" ]
}
