#!/bin/sh
# Starts or stops the wine server of the test prefix (WINEPREFIX, WINESERVER from the caller).
# usage: wine_prefix.sh start|stop <wine64 loader>
set -eu
loader=$2
case "$1" in
  start)
    mkdir -p "$WINEPREFIX"
    # A server left from an interrupted run may hold that run's output: a fresh one replaces it,
    # kept alive between test programs and never holding the caller's output.
    "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    "$WINESERVER" -w </dev/null >/dev/null 2>&1 || true
    "$WINESERVER" -p600 </dev/null >/dev/null 2>&1
    "$loader" wineboot -i </dev/null >/dev/null 2>&1
    # Windows on a wine virtual desktop: on a bare X server (no window manager) destroying a
    # top-level window otherwise waits about 2 s for the window manager. The prefix's background
    # processes, the desktop among them, start again after these settings.
    "$loader" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f </dev/null >/dev/null 2>&1
    "$loader" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f </dev/null >/dev/null 2>&1
    "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    "$WINESERVER" -w </dev/null >/dev/null 2>&1 || true
    "$WINESERVER" -p600 </dev/null >/dev/null 2>&1
    "$loader" wineboot </dev/null >/dev/null 2>&1
    echo "wine prefix ready: $WINEPREFIX"
    ;;
  stop)
    "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    echo "wine server stopped"
    ;;
  *)
    echo "usage: $0 start|stop <wine64 loader>" >&2
    exit 2
    ;;
esac
