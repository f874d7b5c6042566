#!/usr/bin/env bash
# The project's own devhost checks against velkor-devhost.exe under Wine: the
# C++ devhost tests (desktop_tests of the default build) and, with
# VELKOR_WINDOWS_BROWSER=1, the browser tests (about 9 minutes here, so not
# by default). Needs build/default
# (desktop_tests, the provider simulator), build/windows (velkor-devhost.exe),
# frontend/dist and a wine server for the prefix (scripts/wine-run.sh
# --start-server, which also lets each run name its own ProgramData).
# The tests seed the machine secrets into a registry key of the Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
wine_run="$root/scripts/wine-run.sh"
exe="$root/build/windows/velkor-devhost.exe"
case "$root" in *' '*) echo "test-windows-devhost.sh: the checkout path must not contain spaces" >&2; exit 1 ;; esac

start=$(date +%s)
VELKOR_TEST_DEVHOST="$wine_run $exe" VELKOR_TEST_WINE_RUN="$wine_run" \
  build/default/tests/desktop_tests --gtest_filter='Devhost*'
echo "devhost C++ tests under Wine: $(($(date +%s) - start)) s"

if [ "${VELKOR_WINDOWS_BROWSER:-0}" = "1" ]; then
  start=$(date +%s)
  (cd frontend && VELKOR_DEVHOST_BIN="$exe" VELKOR_TEST_WINE_RUN="$wine_run" npm run --silent test:browser)
  echo "browser tests against the Windows devhost: $(($(date +%s) - start)) s"
fi
