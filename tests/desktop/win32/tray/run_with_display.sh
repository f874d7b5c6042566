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
exec xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  "$0" --start-server >/dev/null 2>&1
  status=0
  "$0" "$@" || status=$?
  "$0" --stop-server
  exit $status' "$wine_run" "$@"
