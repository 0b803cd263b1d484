#!/bin/bash
# The three programs say their versions one way: "<program> (KESTO USB Update) <version>", alone on
# its line on stdout. Arguments: the project version, then kesto-usb, ft232r-image and the window program.
set -u
version=$1
failed=0
while IFS="|" read -r expected program; do
  said=$(QT_QPA_PLATFORM=offscreen "$program" --version 2>/dev/null)
  if [[ "$said" == "$expected" ]]; then
    echo "ok: $said"
  else
    echo "FAIL: $program --version said \"$said\", not \"$expected\""
    failed=1
  fi
done <<TABLE
kesto-usb (KESTO USB Update) $version|$2
ft232r-image (KESTO USB Update) $version|$3
KESTO_USB_Update_for_WIN8_1 (KESTO USB Update) $version|$4
TABLE
exit $failed
