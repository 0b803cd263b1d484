#!/bin/sh
# Runs a program on the emulated USB stack: umockdev's preload library redirects sysfs and
# /dev/bus/usb to the testbed the program builds. A sanitizer runtime then no longer comes first
# in the library list, which is expected here.
ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
