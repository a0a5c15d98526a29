#!/bin/sh
# Starts a persistent wineserver for a prefix and warms it, or stops it and
# waits until no process of that prefix is left. Debian's wineserver makes
# its socket folder (wine-XXXXXX) in TMPDIR and leaves it there: TMPDIR is
# the prefix, as for the emulator of the toolchain, and a stop removes it.
# Usage: wine_server.sh start|stop PREFIX WINE WINESERVER
set -eu
action=$1
WINEPREFIX=$2
wine=$3
wineserver=$4
WINEDEBUG=-all
TMPDIR=$WINEPREFIX
export WINEPREFIX WINEDEBUG TMPDIR
case $action in
  start)
    mkdir -p "$WINEPREFIX"
    # Its helpers outlive the call: they get no descriptor of ours.
    "$wineserver" -p60 </dev/null >/dev/null 2>&1
    "$wine" wineboot --init </dev/null >"$WINEPREFIX/wineboot.log" 2>&1 || {
      echo "wineboot failed:" >&2
      cat "$WINEPREFIX/wineboot.log" >&2
      exit 1
    }
    # Where the socket folder went: in the prefix, or a stop would leave it.
    if ! ls -d "$WINEPREFIX"/wine-* >/dev/null 2>&1; then
      echo "FAIL: wineserver made no socket folder in $WINEPREFIX, its TMPDIR" >&2
      exit 1
    fi
    echo "wineserver up for $WINEPREFIX"
    ;;
  stop)
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"/wine-*
    echo "wineserver stopped for $WINEPREFIX"
    ;;
  *)
    echo "usage: wine_server.sh start|stop PREFIX WINE WINESERVER" >&2
    exit 2
    ;;
esac
