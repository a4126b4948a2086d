#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each (default 60) on its seed corpus and
# prints, per target, executions per second, coverage reached and any crash,
# sanitizer report or input slower than one second, with the input.
# Usage: bench/fuzz.sh [SECONDS]
# At most three targets run at once, each a single process, so each target's
# figures are its own; set FUZZ_JOBS to change that.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="${FUZZ_JOBS:-3}"

# clang and libFuzzer: installed here, never by the test run.
missing=()
for package in clang libfuzzer-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 3

build=build/fuzz
results="$build/results"
rm -rf "$results"
mkdir -p "$results"
targets=()
for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One target: a working corpus of its own (the seeds stay as they are in git),
# a time-out of one second per input, crashes written under results/.
run_target() {
  local name="$1"
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$results/$name"
  set +e
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$results/$name/" "$corpus" "fuzz/corpus/$name" >"$results/$name.log" 2>&1
  echo $? >"$results/$name.status"
}

echo "Fuzzing ${#targets[@]} targets for $seconds s each, at most $jobs at once ($(nproc) processors)"
started=$(date -u +%H:%M:%S)
running=0
for name in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

echo "Started $started UTC, ended $(date -u +%H:%M:%S) UTC. Each target is one process on one core: its figures"
echo "are its own, though they depend on what else the machine runs. cov: edges of our code reached; ft: features."
failed=0
printf '\n%-16s %10s %10s %7s %7s %7s %9s %8s  %s\n' target runs "execs/s" cov ft corpus "slowest/s" "rss/MB" result
for name in "${targets[@]}"; do
  log="$results/$name.log"
  status=$(cat "$results/$name.status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  slowest=$(sed -n 's/^stat::slowest_unit_time_sec: *//p' "$log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  # The last status line holds the coverage reached: "#N ... cov: C ft: F corp: K/...".
  line=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$line")
  artifacts=$(find "$results/$name" -type f | sort)
  result=ok
  if [ "$status" -ne 0 ] || [ -n "$artifacts" ]; then
    result="FAILED (exit $status)"
    failed=1
  fi
  printf '%-16s %10s %10s %7s %7s %7s %9s %8s  %s\n' "$name" "${runs:--}" "${speed:--}" "${cov:--}" "${ft:--}" \
    "${corp:--}" "${slowest:--}" "${rss:--}" "$result"
done

for name in "${targets[@]}"; do
  artifacts=$(find "$results/$name" -type f | sort)
  status=$(cat "$results/$name.status")
  if [ "$status" -eq 0 ] && [ -z "$artifacts" ]; then continue; fi
  echo
  echo "== $name: exit $status, log $results/$name.log"
  grep -E 'ERROR: |WARNING: |runtime error|fuzz check failed|ALARM|Test unit written' "$results/$name.log" | head -20 || true
  for file in $artifacts; do
    echo "-- input $file ($(stat -c %s "$file") bytes):"
    od -A d -t x1z -v "$file" | head -40
  done
done
exit "$failed"
