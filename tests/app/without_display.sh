#!/bin/bash
# The window program answers --version, --help and a wrong command line without a display (none
# of DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM set), with the statuses of its --help.
# Argument: the window program.
set -u
program=$1
failed=0
while IFS="|" read -r arguments status stream said; do
  read -ra words <<<"$arguments"
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" "${words[@]}" 2>/tmp/without_display.$$)
  got=$?
  err=$(cat /tmp/without_display.$$)
  text=$([[ $stream == out ]] && echo "$out" || echo "$err")
  if [[ $got == "$status" && $text == *"$said"* ]]; then
    echo "ok: $arguments: $got"
  else
    echo "FAIL: $arguments: exit $got (not $status); stdout: $out; stderr: $err"
    failed=1
  fi
done <<TABLE
--version|0|out|KESTO_USB_Update_for_WIN8_1 (KESTO USB Update)
--help|0|out|--library <file>
-style fusion --version|0|out|KESTO_USB_Update_for_WIN8_1 (KESTO USB Update)
--bogus|2|err|Unknown option 'bogus'
--library|2|err|Missing value after '--library'
TABLE
rm -f /tmp/without_display.$$
exit $failed
