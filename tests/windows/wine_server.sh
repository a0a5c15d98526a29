#!/bin/sh
# Starts a persistent wineserver for a prefix and warms it, or stops it and
# waits until no process of that prefix is left.
# Usage: wine_server.sh start|stop PREFIX WINE WINESERVER
set -eu
action=$1
WINEPREFIX=$2
wine=$3
wineserver=$4
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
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
    echo "wineserver up for $WINEPREFIX"
    ;;
  stop)
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    echo "wineserver stopped for $WINEPREFIX"
    ;;
  *)
    echo "usage: wine_server.sh start|stop PREFIX WINE WINESERVER" >&2
    exit 2
    ;;
esac
