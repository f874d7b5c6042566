#!/usr/bin/env bash
# Installs what is missing, builds every preset the suite needs and runs
# every test. Exits non-zero on any failure.
#
# Two lanes. The main lane runs every step in order. Once the default build
# is done, the build lane compiles the demo trees and the ASan, TSan and fuzz
# trees and tests the Debian package and the Windows installer beside it at
# the lowest CPU priority, so it only takes what the main lane leaves idle
# (the browser tests wait on pages) and never slows a timed test. The main lane
# runs the sanitizer and fuzz trees' tests at its end. Each lane's output
# stays whole: the build lane's log is printed when the main lane joins it.
# A table of every step's time ends the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
# The build trees that differ only in a generated header or two (the demo
# builds beside default and windows) share the compiler cache: paths under the
# checkout are hashed relative to the tree, which sits at the same depth.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Unity builds: each target compiles as sources of eight files each, so the
# JSON library's and GoogleTest's templates are generated once a batch, not
# once a file (the default tree: 169 s against 355 s). The fuzz tree keeps one
# file per unit, which still checks that every source under src/ compiles alone.
export VELKOR_UNITY_BUILD=${VELKOR_UNITY_BUILD:-ON}
unity=(-DCMAKE_UNITY_BUILD="$VELKOR_UNITY_BUILD")

# The real window's demo build. Both lanes call it: the build lane early, from
# the compiler cache, so the main lane's call finds it done. The lock keeps
# two builds out of one tree; whichever comes second finds nothing to do.
build_window_demo() {
  mkdir -p build
  flock build/demo.lock sh -c "cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_DEMO=ON ${unity[*]} >/dev/null &&
    cmake --build build/demo -j$jobs --target velkor-vpn-automation"
}
# Set by the main lane once the Windows tree is built: the Windows demo tree
# compiles from its objects in the cache only after that.
windows_built=build/.windows-built
rm -f "$windows_built"

# --- step timing ---------------------------------------------------------------
# Each row: lane, start (s into the run), seconds, step.
timings=$(mktemp)
t0=$(date +%s)
now() { echo $(($(date +%s) - t0)); }
current="" current_start=0
close_step() {
  [ -n "$current" ] && printf 'main\t%d\t%d\t%s\n' "$current_start" $(($(now) - current_start)) "$current" >>"$timings"
  current=""
}
step() {
  close_step
  current=$* current_start=$(now)
  printf '\n=== %s === [%dm%02ds into the run]\n' "$*" $((current_start / 60)) $((current_start % 60))
}
print_timings() {
  close_step
  [ -s "$timings" ] || return 0
  echo
  echo "=== step times (wall clock; the build lane runs beside the main lane at low priority) ==="
  printf '%-6s %7s %7s  %s\n' lane start seconds step
  sort -t$'\t' -k2,2n "$timings" | while IFS=$'\t' read -r lane start secs name; do
    printf '%-6s %4dm%02ds %7d  %s\n' "$lane" $((start / 60)) $((start % 60)) "$secs" "$name"
  done
  printf 'whole run: %d s\n' "$(now)"
}

# --- the build lane -------------------------------------------------------------
lane_pid="" lane_log=build/build-lane.log
build_lane() {
  lane_step() {
    local name=$1 start
    shift
    start=$(now)
    printf '\n=== [build lane] %s === [%dm%02ds into the run]\n' "$name" $((start / 60)) $((start % 60))
    "$@"
    printf 'build\t%d\t%d\t%s\n' "$start" $(($(now) - start)) "$name" >>"$timings"
  }
  [ ! -f frontend/package.json ] || lane_step "the real window's demo build" build_window_demo
  if [ "${VELKOR_SKIP_SANITIZERS:-0}" != "1" ]; then
    lane_step "ASan + UBSan build" sh -c "cmake --preset asan ${unity[*]} >/dev/null && cmake --build --preset asan -j$jobs"
    lane_step "TSan build" sh -c "cmake --preset tsan ${unity[*]} >/dev/null && cmake --build --preset tsan -j$jobs --target velkor_tests"
  fi
  if [ "${VELKOR_SKIP_FUZZ:-0}" != "1" ]; then
    lane_step "fuzz build (one file per unit)" sh -c "cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j$jobs"
  fi
  if [ -f frontend/package.json ]; then
    lane_step "the Windows client's demo build (waits for the Windows tree)" sh -c \
      "until [ -f $windows_built ]; do sleep 2; done; JOBS=$jobs scripts/test-windows-client.sh --demo-build-only"
  fi
  # Its client runs in a network namespace of its own, so the demo ports the
  # main lane's window tests use stay free; its start waits up to 60 s.
  if [ "${VELKOR_SKIP_PACKAGE:-0}" != "1" ]; then
    lane_step "Debian package: build, lintian, install with apt, run, purge" \
      env VELKOR_SKIP_BOOTSTRAP=1 JOBS="$jobs" tests/package/test_deb.sh
    # A Wine prefix, display and ports of its own, and nothing timed that the
    # main lane's load could starve (its waits are tens of seconds).
    lane_step "Windows installer: silent install and uninstall under Wine in a fresh prefix" \
      env JOBS="$jobs" tests/package/test_nsis.sh
  fi
}
start_build_lane() {
  mkdir -p build
  # Its own process group (job control on for the moment), so that a failed
  # run ends the compilers with it.
  set -m
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    build_lane
  ) >"$lane_log" 2>&1 &
  lane_pid=$!
  set +m
}
join_build_lane() {
  [ -n "$lane_pid" ] || return 0
  local rc=0
  wait "$lane_pid" || rc=$?
  lane_pid=""
  echo "--- the build lane's output ($lane_log) ---"
  cat "$lane_log"
  echo "--- end of the build lane's output ---"
  [ "$rc" -eq 0 ] || { echo "the build lane failed (status $rc)" >&2; return "$rc"; }
}
wine_servers=0
on_exit() {
  local rc=$?
  if [ -n "$lane_pid" ]; then
    kill -- "-$lane_pid" 2>/dev/null || true
    wait "$lane_pid" 2>/dev/null || true
    echo "--- the build lane's output so far ($lane_log) ---"
    cat "$lane_log" 2>/dev/null || true
  fi
  if [ "$wine_servers" = 1 ]; then
    scripts/wine-run.sh --stop-server || true
    scripts/wine-run-headless.sh --stop-server || true
  fi
  print_timings
  rm -f "$timings"
  exit "$rc"
}
trap on_exit EXIT

# --- the main lane --------------------------------------------------------------
step "packages (apt, npm, NuGet; nothing to do when installed)"
scripts/bootstrap.sh

step "layer check (includes under src/ stay in their layer or below)"
python3 scripts/check-layers.py

step "front end build"
if [ -f frontend/package.json ]; then
  (cd frontend && npm run --silent build)
  # Built once: the scripts run below leave it alone, since a build deletes
  # the page first and the other lane reads it.
  export VELKOR_PAGE_BUILT=1
fi

step "default build"
cmake --preset default "${unity[@]}" >/dev/null
cmake --build --preset default -j"$jobs"

start_build_lane

step "C++ tests (default)"
ctest --preset default -j"$jobs" --timeout 600

step "benchmarks, quick mode (each still runs and answers right; targets are not judged here)"
for b in build/default/bench/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b") --quick"
  "$b" --quick
done

step "Windows build (MinGW-w64 cross build)"
# One wine server for the build's test discovery and the whole test run.
scripts/wine-run.sh --start-server
# The window tests' own prefix, with Wine's null display driver.
scripts/wine-run-headless.sh --start-server
wine_servers=1
cmake --preset windows "${unity[@]}" >/dev/null
cmake --build --preset windows -j"$jobs"
touch "$windows_built"

step "Windows tests (under Wine)"
# One test program at a time in each Wine prefix: under Wine a test process
# that ends while another one runs in the same prefix was seen to stay
# "running" (its output pipe open) until the other ended, once past the 120 s
# limit. Each prefix's tests hold its resource lock, so the default prefix's,
# the window tests' and the tray's run side by side (524 s one at a time).
# A test that fails is run once more, and the run stays red unless it passes
# then; both attempts stay in the log. Once in CI a test program ended at once
# with no output at all (0.05 s, not a line of its own), which Wine can do to
# a process it starts; scripts/wine-run.sh now prints such an exit status.
ctest --preset windows -j"$jobs" --timeout 600 --repeat until-pass:2
# The Windows benchmarks, quick mode, on the same wine server.
# Those that make a window (bench_win_shell_*) run in the null-display prefix.
for b in build/windows/bench_win_*.exe; do
  [ -f "$b" ] || continue
  echo "== $(basename "$b") --quick"
  case $(basename "$b") in
    bench_win_shell_*) scripts/wine-run-headless.sh "$b" --quick ;;
    *) scripts/wine-run.sh "$b" --quick ;;
  esac
done

step "devhost checks against velkor-devhost.exe under Wine"
scripts/test-windows-devhost.sh
scripts/wine-run.sh --stop-server
scripts/wine-run-headless.sh --stop-server
wine_servers=0

if [ -f frontend/package.json ]; then
  step "front end tests"
  (cd frontend && npm test)

  step "the real window: the main road (WebKitWebDriver), names, roles and keys (AT-SPI, xdotool)"
  build_window_demo
  (cd frontend && VELKOR_WINDOW_CLIENT="$root/build/demo/velkor-vpn-automation" NO_AT_BRIDGE=1 \
    dbus-run-session -- npm run --silent test:window)

  step "the Windows client end to end: under Wine, its page in Chromium through the WebView2 stand-in"
  VELKOR_SKIP_BOOTSTRAP=1 JOBS="$jobs" scripts/test-windows-client.sh
fi

step "waiting for the build lane (ASan, TSan and fuzz trees, Debian package, Windows installer)"
join_build_lane

if [ "${VELKOR_SKIP_SANITIZERS:-0}" != "1" ]; then
  step "C++ tests (ASan + UBSan)"
  cmake --build --preset asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --preset asan -j"$jobs" --timeout 900

  step "C++ concurrency tests (TSan)"
  cmake --build --preset tsan -j"$jobs" --target velkor_tests
  TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" ctest --preset tsan -j"$jobs" --timeout 900 -R 'Concurren|Context|StartupCheck'
fi

if [ "${VELKOR_SKIP_FUZZ:-0}" != "1" ]; then
  step "fuzz targets (libFuzzer, ASan + UBSan, ${VELKOR_FUZZ_SECONDS:-25} s each)"
  VELKOR_FUZZ_JOBS="$jobs" scripts/fuzz.sh "${VELKOR_FUZZ_SECONDS:-25}"
fi

close_step
echo
echo "all tests passed"
