#!/usr/bin/env bash
# Installs what is missing, builds every preset the suite needs and runs
# every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
# The build trees that differ only in a generated header or two (the demo
# builds beside default and windows) share the compiler cache: paths under the
# checkout are hashed relative to the tree, which sits at the same depth.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

scripts/bootstrap.sh

# Each step's heading carries the run's time so far, and the time the step
# before it took.
last=$SECONDS
step() {
  printf '\n=== %s === [%dm%02ds into the run; the step before took %ds]\n' "$*" \
    $((SECONDS / 60)) $((SECONDS % 60)) $((SECONDS - last))
  last=$SECONDS
}

step "layer check (includes under src/ stay in their layer or below)"
python3 scripts/check-layers.py

step "front end build"
if [ -f frontend/package.json ]; then
  (cd frontend && npm run --silent build)
fi

step "default build"
cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs"

step "C++ tests (default)"
ctest --preset default -j"$jobs" --timeout 600

step "benchmarks, quick mode (each still runs and answers right; targets are not judged here)"
for b in build/default/bench/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b") --quick"
  "$b" --quick
done

step "Windows build and tests (MinGW-w64 cross build, under Wine)"
# One wine server for the build's test discovery and the whole test run.
scripts/wine-run.sh --start-server
# The window tests' own prefix, with Wine's null display driver.
scripts/wine-run-headless.sh --start-server
trap 'scripts/wine-run.sh --stop-server || true; scripts/wine-run-headless.sh --stop-server || true' EXIT
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"
# One test program at a time: under Wine a test process that ends while
# another one runs in the same prefix was seen to stay "running" (its output
# pipe open) until the other ended, once past the 120 s limit.
# A test that fails is run once more, and the run stays red unless it passes
# then; both attempts stay in the log. Once in CI a test program ended at once
# with no output at all (0.05 s, not a line of its own), which Wine can do to
# a process it starts; scripts/wine-run.sh now prints such an exit status.
ctest --preset windows -j1 --timeout 600 --repeat until-pass:2
# The Windows benchmarks, quick mode, on the same wine server.
for b in build/windows/bench_win_*.exe; do
  [ -f "$b" ] || continue
  echo "== $(basename "$b") --quick"
  scripts/wine-run.sh "$b" --quick
done

step "devhost checks against velkor-devhost.exe under Wine"
scripts/test-windows-devhost.sh
scripts/wine-run.sh --stop-server
scripts/wine-run-headless.sh --stop-server
trap - EXIT

if [ -f frontend/package.json ]; then
  step "front end tests"
  (cd frontend && npm test)

  step "the real window: the main road (WebKitWebDriver), names, roles and keys (AT-SPI, xdotool)"
  cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_DEMO=ON >/dev/null
  cmake --build build/demo -j"$jobs" --target velkor-vpn-automation
  (cd frontend && VELKOR_WINDOW_CLIENT="$root/build/demo/velkor-vpn-automation" NO_AT_BRIDGE=1 \
    dbus-run-session -- npm run --silent test:window)

  step "the Windows client end to end: under Wine, its page in Chromium through the WebView2 stand-in"
  VELKOR_SKIP_BOOTSTRAP=1 JOBS="$jobs" scripts/test-windows-client.sh
fi

if [ "${VELKOR_SKIP_PACKAGE:-0}" != "1" ]; then
  step "Debian package: build, lintian, install with apt, run, purge"
  VELKOR_SKIP_BOOTSTRAP=1 JOBS="$jobs" tests/package/test_deb.sh
fi

if [ "${VELKOR_SKIP_PACKAGE:-0}" != "1" ]; then
  step "Windows installer: silent install and uninstall under Wine in a fresh prefix"
  JOBS="$jobs" tests/package/test_nsis.sh
fi

if [ "${VELKOR_SKIP_SANITIZERS:-0}" != "1" ]; then
  step "C++ tests (ASan + UBSan)"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --preset asan -j"$jobs" --timeout 900

  step "C++ concurrency tests (TSan)"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j"$jobs" --target velkor_tests
  TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" ctest --preset tsan -j"$jobs" --timeout 900 -R 'Concurren|Context|StartupCheck'
fi

if [ "${VELKOR_SKIP_FUZZ:-0}" != "1" ]; then
  step "fuzz targets (libFuzzer, ASan + UBSan, ${VELKOR_FUZZ_SECONDS:-25} s each)"
  VELKOR_FUZZ_JOBS="$jobs" scripts/fuzz.sh "${VELKOR_FUZZ_SECONDS:-25}"
fi

step "done"
echo "all tests passed"
