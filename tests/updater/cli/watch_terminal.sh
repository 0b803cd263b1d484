#!/usr/bin/env bash
# kesto-usb watch on a terminal (a pseudo-terminal made by script(1)) keeps one status line updated
# in place below its device lines; on a pipe, and with --json, it prints only its lines.
#   watch_terminal.sh KESTO_USB EMULATED_LIBRARY DEMO_IMAGE
set -uo pipefail
kesto=$1 library=$2 image=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# A fresh pair of demo devices: one attached from the start, one plugged in while it waits.
attach() {
  rm -rf "$scratch/devices" && mkdir -p "$scratch/devices"
  cp "$image" "$scratch/devices/device0.hex" && cp "$image" "$scratch/devices/device1.hex"
  printf 'device device0.hex\ndevice device1.hex plug-at 30\n' >"$scratch/devices/emulation.conf"
  export KESTO_FTD2XX_EMULATION=$scratch/devices/emulation.conf XDG_STATE_HOME=$scratch/devices/state
}
watch_command() { printf '%q ' "$kesto" --library "$library" watch --count 2 --interval 20 "$@"; }
# What the program wrote to the terminal, with the terminal's \r\n turned back into \n.
on_terminal() { script -qec "$(watch_command "$@")" /dev/null </dev/null | sed 's/\r$//'; }

attach
terminal=$(on_terminal)
printf '%s\n' "$terminal" | cat -v | sed 's/^/  terminal: /'
# The status line taken away (written over with spaces between two carriage returns) shown as
# <clear>, a carriage return before it is drawn as <cr>.
terminal=$(printf '%s\n' "$terminal" | sed 's/\r  *\r/<clear>/g; s/\r/<cr>/g')
status_line="watching for [0-9]+:[0-5][0-9]:[0-5][0-9]: "
grep -qE "^<cr>${status_line}0 devices, 0 updated, 0 failed<clear>device 1 \(location 0x0111\): .*: updated; backup " \
  <<<"$terminal" || fail "no status line of 0 devices below the waiting line, taken away for device 1's line"
grep -qE "<cr>${status_line}1 device, 1 updated, 0 failed<clear>device 2 " <<<"$terminal" ||
  fail "no status line of 1 device, taken away for device 2's line"
grep -qE "<cr>${status_line}2 devices, 2 updated, 0 failed<clear>watch ended: 2 devices, 2 updated, 0 updated already, 0 not a model, 0 failed$" \
  <<<"$terminal" || fail "no status line of 2 devices, taken away for the summary"

# On a terminal narrower than the status line, each draw fits in one row (one column spare): a
# line as wide as the terminal would wrap and start a new row every second.
attach
narrow=$(script -qec "stty cols 30; $(watch_command)" /dev/null </dev/null | sed 's/\r$//')
printf '%s\n' "$narrow" | cat -v | sed 's/^/  30 columns: /'
draws=$(printf '%s\n' "$narrow" | sed 's/\r  *\r/\n/g' | tr '\r' '\n' | grep '^watching for')
[ -n "$draws" ] || fail "on 30 columns: no status line"
awk 'length($0) > 29 { exit 1 }' <<<"$draws" || fail "on 30 columns: a status line wider than 29 columns"

attach
piped=$("$kesto" --library "$library" watch --count 2 --interval 20 | cat)
printf '%s\n' "$piped" | cat -v | sed 's/^/  pipe: /'
[ "$(wc -l <<<"$piped")" -eq 4 ] || fail "on a pipe: not the four lines of today"
cat -v <<<"$piped" | grep -q '\^M\|\^\[\|\^G' && fail "on a pipe: a status line, a bell or an escape sequence"
[[ $piped == "Waiting for devices "*$'\n'"device 1 (location 0x0111): "*$'\n'"device 2 (location 0x0112): "*$'\n'"watch ended: 2 devices, 2 updated, 0 updated already, 0 not a model, 0 failed" ]] ||
  fail "on a pipe: other lines than the waiting line, two device lines and the summary"

attach
json=$(on_terminal --json)
printf '%s\n' "$json" | cat -v | sed 's/^/  terminal --json: /'
cat -v <<<"$json" | grep -q '\^M' && fail "with --json: a status line on the terminal"
[ "$(grep -c '^{' <<<"$json")" -eq 4 ] || fail "with --json: not one JSON object per line (4)"
[ "$status" -eq 0 ] && echo "watch: a status line on a terminal, none on a pipe or with --json"
exit "$status"
