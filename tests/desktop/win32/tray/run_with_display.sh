#!/usr/bin/env bash
# Runs a Windows test program under Wine on a private X display (Xvfb): the
# tray's window, its popup menu and the taskbar need a display driver, which
# Wine does not load without one. A prefix of its own, so that the wine server
# of the other Windows tests (started without a display) is not shared.
#   run_with_display.sh <program.exe> [arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../../../scripts/wine-run.sh
export VELKOR_WINE_ROOT=${VELKOR_WINE_DISPLAY_ROOT:-$(dirname "$1")/wine-display}
# Wine gives its desktop process ten seconds to come up for a program's first
# window, too few on a busy machine: the desktop is brought up first and held
# (when the holder is built; the server's stop ends it).
export VELKOR_WINE_DESKTOP_WAIT=${VELKOR_WINE_DESKTOP_WAIT:-$(dirname "$1")/velkor_wine_desktop_wait.exe}
exec xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  "$0" --start-server >/dev/null 2>&1
  if [ -f "$VELKOR_WINE_DESKTOP_WAIT" ]; then
    exec 3< <("$0" "$VELKOR_WINE_DESKTOP_WAIT" 60 --hold)
    while read -r -t 90 line <&3 && [ "$line" != ready ]; do :; done
  fi
  status=0
  "$0" "$@" || status=$?
  "$0" --stop-server
  exit $status' "$wine_run" "$@"
