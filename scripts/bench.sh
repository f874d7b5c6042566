#!/usr/bin/env bash
# Builds and runs every benchmark. Each prints
#   BENCH <name> ratio=<value> target<=<value>
# followed by the medians it compared. `scripts/bench.sh --quick` runs each
# in its quick mode (a few rounds; fails only when a benchmark cannot run or
# answers wrong), as scripts/test.sh does.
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
exit $status
