#!/usr/bin/env bash
# Builds and runs every benchmark. Each prints
#   BENCH <name> ratio=<value> target<=<value>
# followed by the medians it compared. `scripts/bench.sh --quick` runs each
# in its quick mode (a few rounds; fails only when a benchmark cannot run or
# answers wrong), as scripts/test.sh does. With build/windows there, the
# Windows benchmarks (build/windows/bench_win_*.exe) run too, under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
if [ -f frontend/package.json ]; then (cd frontend && npm run --silent build); fi
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
status=0
for b in build/default/bench/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@" || status=1
done
# The Windows figures, under Wine, when the Windows build exists.
if [ -f build/windows/CMakeCache.txt ]; then
  win_benches=()
  for src in bench/windows/bench_win_*.cpp; do win_benches+=("$(basename "$src" .cpp)"); done
  cmake --build --preset windows -j"$(nproc)" --target "${win_benches[@]}"
  scripts/wine-run.sh --start-server
  trap 'scripts/wine-run.sh --stop-server || true' EXIT
  for name in "${win_benches[@]}"; do
    b=build/windows/$name.exe
    [ -f "$b" ] || continue
    echo "== $name.exe (under Wine)"
    runner=scripts/wine-run.sh
    # A window of its own: Wine's null display driver, no X server needed.
    case $name in bench_win_shell_*) runner=scripts/wine-run-headless.sh ;; esac
    "$runner" "$b" "$@" || status=1
  done
  scripts/wine-run.sh --stop-server
  trap - EXIT
fi
exit $status
