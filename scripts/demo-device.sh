# Sourced by run.sh, screenshot.sh and bench/startup.sh: a scratch copy of the demo KESTO device
# (product id 0x7100, not yet updated), so that Update rewrites the copy and never the image in
# the repository.

# make_demo_device: creates the copy and sets demo_dir and demo_config; the caller removes demo_dir.
make_demo_device() {
  local repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  demo_dir=$(mktemp -d "${XDG_RUNTIME_DIR:-/tmp}/kesto-demo-XXXX")
  cp "$repo/tests/emulator/demo/kesto-demo.hex" "$demo_dir/"
  demo_config=$demo_dir/emulation.conf
  cat >"$demo_config" <<'CONF'
# A scratch copy of the demo KESTO device; the listing shows programmed strings at once.
device kesto-demo.hex
reenumerate-after-program
CONF
}

# have_display: true when a window can be shown (an X or Wayland display, or a Qt platform chosen).
have_display() {
  [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${QT_QPA_PLATFORM:-}" ]
}
