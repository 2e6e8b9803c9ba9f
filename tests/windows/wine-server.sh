#!/usr/bin/env bash
# Starts (start) or stops (stop) one persistent wineserver for the test run,
# in $WINEPREFIX, so that each test does not pay for a server of its own.
# Its streams go to /dev/null: Wine's helper processes inherit them and would
# otherwise hold CTest's pipe open.
set -euo pipefail
: "${WINEPREFIX:?}"
export WINEDEBUG=-all

case ${1:-} in
  start)
    mkdir -p "$WINEPREFIX"
    # A server left by an earlier run of the tests would refuse a second one.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot -i </dev/null >/dev/null 2>&1
    test -d "$WINEPREFIX/drive_c/windows/system32/drivers/etc" ||
      { echo "wineboot made no prefix in $WINEPREFIX" >&2; exit 1; }
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: wine-server.sh start|stop" >&2
    exit 2
    ;;
esac
