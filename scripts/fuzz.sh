#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`) and runs each for a bounded time
# on a scratch copy of its seed corpus. Exits non-zero when any target finds a
# crash; the input that crashed is kept under build/fuzz/findings/.
#   scripts/fuzz.sh [seconds per target, default 25] [target name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-25}
shift || true
jobs=${VELKOR_FUZZ_JOBS:-2}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

work=build/fuzz/run
findings=build/fuzz/findings
mkdir -p "$findings"
failed=()
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  corpus=$work/$name
  rm -rf "$corpus" && mkdir -p "$corpus"
  cp fuzz/corpus/"$name"/* "$corpus"/
  log=$work/$name.log
  printf '%-22s ' "$name"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build/fuzz/fuzz/"$t" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$name-" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "ok: $runs runs, $cov, corpus $(ls "$corpus" | wc -l) inputs"
  else
    echo "FAILED (see $log)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 || true
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that crashed: ${failed[*]}"
  exit 1
fi
