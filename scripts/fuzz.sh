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

# One target's run; its one-line verdict goes to $work/<name>.verdict.
run_one() {
  local t=$1 name=${1#fuzz_}
  local corpus=$work/$name log=$work/$name.log verdict=$work/$name.verdict
  rm -rf "$corpus" && mkdir -p "$corpus"
  cp fuzz/corpus/"$name"/* "$corpus"/
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build/fuzz/fuzz/"$t" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$name-" >"$log" 2>&1; then
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    printf '%-22s ok: %s runs, %s, corpus %s inputs\n' "$name" "$runs" "$cov" "$(ls "$corpus" | wc -l)" >"$verdict"
  else
    { printf '%-22s FAILED (see %s)\n' "$name" "$log"
      grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 || true; } >"$verdict"
  fi
}

# libFuzzer runs one thread: as many targets at once as there are jobs.
mkdir -p "$work"
running=0
for t in "${targets[@]}"; do
  rm -f "$work/${t#fuzz_}.verdict"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
failed=()
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  if [ -f "$work/$name.verdict" ]; then cat "$work/$name.verdict"; else echo "$name: no verdict"; fi
  grep -q ' ok: ' "$work/$name.verdict" 2>/dev/null || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that crashed: ${failed[*]}"
  exit 1
fi
