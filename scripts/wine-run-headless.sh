#!/usr/bin/env bash
# wine-run.sh in a prefix of its own (build/windows/wine-headless) whose
# windows go to Wine's null display driver: the window tests make real Win32
# windows without an X server. Same options as wine-run.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELKOR_WINE_ROOT=${VELKOR_WINE_HEADLESS_ROOT:-$(dirname "$here")/build/windows/wine-headless}
if [ ! -f "$VELKOR_WINE_ROOT/null-display" ]; then
  "$here/wine-run.sh" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  touch "$VELKOR_WINE_ROOT/null-display"
fi
exec "$here/wine-run.sh" "$@"
