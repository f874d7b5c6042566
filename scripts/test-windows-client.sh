#!/usr/bin/env bash
# The Windows client end to end under Wine, build included: the demo build of
# velkor-vpn.exe (the provider simulator's fixed loopback ports) in a folder
# of its own with the WebView2 stand-in runtime beside it, its page in
# Debian's Chromium, driven with Playwright over the browser's DevTools
# connection (frontend/tests/windows-client). Uses the demo ports 43789-43791:
# never run it beside the window tests or scripts/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
case "$root" in *' '*) echo "test-windows-client.sh: the checkout path must not contain spaces" >&2; exit 1 ;; esac

# VELKOR_UNITY_BUILD (scripts/test.sh sets it) chooses unity sources; unset,
# each tree keeps what it was configured with.
unity=()
[ -z "${VELKOR_UNITY_BUILD:-}" ] || unity=(-DCMAKE_UNITY_BUILD="$VELKOR_UNITY_BUILD")
# The shipped client's sources with the demo endpoints; the same compiler
# cache as the Windows preset, so little is compiled again. The lock keeps two
# builds out of the tree: scripts/test.sh's build lane builds it early with
# --demo-build-only (the page already built), and the run here then finds it done.
build_demo_client() {
  mkdir -p build
  flock build/windows-demo.lock sh -c "cmake --preset windows -B build/windows-demo -DVELKOR_DEMO=ON ${unity[*]} >/dev/null &&
    cmake --build build/windows-demo -j$jobs --target velkor-vpn"
}
if [ "${1:-}" = "--demo-build-only" ]; then
  build_demo_client
  exit 0
fi

[ "${VELKOR_SKIP_BOOTSTRAP:-0}" = "1" ] || scripts/bootstrap.sh
# VELKOR_PAGE_BUILT=1: as in scripts/package.sh.
[ "${VELKOR_PAGE_BUILT:-0}" = 1 ] || (cd frontend && npm run --silent build)
cmake --preset default "${unity[@]}" >/dev/null
cmake --build --preset default -j"$jobs" --target velkor-provider-sim
cmake --preset windows "${unity[@]}" >/dev/null
cmake --build --preset windows -j"$jobs" --target velkor_webview2_standin velkor_tray_driver velkor_wine_desktop_wait
build_demo_client

export VELKOR_WINDOWS_CLIENT="$root/build/windows-demo/velkor-vpn.exe"
export VELKOR_WEBVIEW2_STANDIN="$root/build/windows/webview2-standin/WebView2Loader.dll"
export VELKOR_TRAY_DRIVER="$root/build/windows/velkor_tray_driver.exe"
export VELKOR_WINE_DESKTOP_WAIT="$root/build/windows/velkor_wine_desktop_wait.exe"
export VELKOR_WINE_ROOT="$root/build/windows-demo/wine-client"
# The browser test files that run against the Windows client as well as the
# devhost (about five minutes); VELKOR_WINDOWS_CLIENT_BROWSER_FILES names
# others: access, account, layout and markup run there too (about two and a
# half minutes more), their devhost-only tests skipped with the reason.
files=${VELKOR_WINDOWS_CLIENT_BROWSER_FILES:-connection overlap watch}

# A test that hangs (a client that never answers) fails after five minutes
# instead of holding the run to CI's limit; the longest takes under a minute.
start=$(date +%s)
(cd frontend && node --test --test-concurrency=1 --test-timeout=300000 tests/windows-client/)
echo "the Windows client end to end: $(($(date +%s) - start)) s"
start=$(date +%s)
(cd frontend && VELKOR_BROWSER_TARGET=windows-client \
  node --test --test-concurrency=1 --test-timeout=300000 $(for f in $files; do echo "tests/browser/$f.test.mjs"; done))
echo "browser tests against the Windows client ($files): $(($(date +%s) - start)) s"
