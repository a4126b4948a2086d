#!/usr/bin/env bash
# Runs fuzz targets for SECONDS each (default 60) on their seed corpora and
# prints, per target, executions per second, coverage reached and the
# findings: crashes, sanitizer reports and inputs slower than one second that
# stay slow when run again alone, each with the input.
# Usage: bench/fuzz.sh [SECONDS] [TARGET ...]   (default: every target)
# At most three targets run at once, each on one core, so each target's
# figures are its own; set FUZZ_JOBS to change that (it also caps the build).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/fuzz_classify.sh
seconds=60
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
jobs="${FUZZ_JOBS:-3}"

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    if [ ! -f "fuzz/$name.cpp" ]; then
      echo "No fuzz target $name (fuzz/$name.cpp)" >&2
      exit 2
    fi
    targets+=("$name")
  done
else
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

# clang and its libFuzzer runtime: installed here, never by the test run.
missing=()
for package in clang libclang-rt-14-dev; do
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
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}"

build=build/fuzz
results="$build/results"
mkdir -p "$results"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One target: a working corpus of its own (the seeds stay as they are in git),
# a time-out of one second per input, findings written under results/.
#
# A plain libFuzzer run ends at its first time-out, and clang 14's libFuzzer
# honours -ignore_timeouts only in fork mode: -fork=1 runs the fuzzing in one
# child process at a time (one core per target, as before), and a child that
# times out leaves its input as timeout-* and is replaced by a fresh one while
# the run goes on. Crashes still end the run (-ignore_crashes stays off). A
# time-out can be the machine's fault rather than the input's, so each one is
# run again alone afterwards and counts only when it is slow again.
run_target() {
  local name="$1"
  local corpus="$build/corpus/$name"
  rm -rf "${results:?}/$name" "$results/$name.passed" "$results/$name.retry.log" "$results/$name.sanitizer" \
    "$results/$name.sanitizer.log"
  mkdir -p "$corpus" "$results/$name"
  set +e
  "$build/fuzz/fuzz_$name" -fork=1 -ignore_timeouts=1 -ignore_ooms=0 -max_total_time="$seconds" -timeout=1 \
    -rss_limit_mb=2048 -artifact_prefix="$results/$name/" "$corpus" "fuzz/corpus/$name" >"$results/$name.log" 2>&1
  echo $? >"$results/$name.status"
  # clang 14's fork mode miscounts edges after its first merge (cov equals ft
  # there), so the coverage is measured once more by running the corpus
  # reached, as a plain run counts it.
  "$build/fuzz/fuzz_$name" -runs=0 -timeout=10 -rss_limit_mb=2048 "$corpus" "fuzz/corpus/$name" \
    >"$results/$name.coverage.log" 2>&1
  set -e
  local input
  for input in "$results/$name"/timeout-*; do
    [ -e "$input" ] || continue
    if "$build/fuzz/fuzz_$name" -timeout=1 -rss_limit_mb=2048 "$input" >>"$results/$name.retry.log" 2>&1; then
      mkdir -p "$results/$name.passed"
      mv "$input" "$results/$name.passed/"
    fi
  done
  set_aside_not_reproduced "$name"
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

echo "Started $started UTC, ended $(date -u +%H:%M:%S) UTC. Each target is one process at a time on one core: its"
echo "figures are its own, though they depend on what else the machine runs. cov: edges of our code reached;"
echo "ft: features. Time-outs: inputs slow again when run alone (findings) / slow once only (not counted)."
failed=0
printf '\n%-16s %10s %10s %7s %7s %7s %9s %9s  %s\n' target runs "execs/s" cov ft corpus crashes time-outs result
for name in "${targets[@]}"; do
  log="$results/$name.log"
  status=$(cat "$results/$name.status")
  # The fork mode's status lines: "#RUNS: cov: C ft: F corp: K exec/s E oom/timeout/crash: O/T/X time: Ts ...".
  line=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -1 || true)
  runs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$line")
  # cov, ft and corpus from the corpus run: "#N INITED cov: C ft: F corp: K/...".
  coverage=$(grep -E '^#[0-9]+[[:space:]]+INITED' "$results/$name.coverage.log" | tail -1 || true)
  # Executions over the whole wall time, the fork mode's job starts and merges
  # included (its own exec/s figure leaves them out).
  elapsed=$(sed -n 's/.* time: \([0-9]*\)s.*/\1/p' <<<"$line")
  speed=""
  if [ -n "$runs" ] && [ "${elapsed:-0}" -gt 0 ]; then speed=$((runs / elapsed)); fi
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$coverage")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$coverage")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$coverage")
  crashes=$(crash_count "$name")
  timeouts=$(timeout_count "$name")
  passed=0
  if [ -d "$results/$name.passed" ]; then passed=$(find "$results/$name.passed" -type f | wc -l); fi
  result=$(fuzz_result "$name")
  case "$result" in FAILED*) failed=1 ;; esac
  printf '%-16s %10s %10s %7s %7s %7s %9s %9s  %s\n' "$name" "${runs:--}" "${speed:--}" "${cov:--}" "${ft:--}" \
    "${corp:--}" "$crashes" "$timeouts/$passed" "$result"
done

for name in "${targets[@]}"; do
  artifacts=$(find "$results/$name" -type f | sort)
  status=$(cat "$results/$name.status")
  if [ "$status" -eq 0 ] && [ -z "$artifacts" ]; then continue; fi
  if [ -e "$results/$name.sanitizer/not-reproduced" ] && [ -z "$artifacts" ]; then continue; fi
  echo
  echo "== $name: exit $status, log $results/$name.log"
  grep -E 'ERROR: |WARNING: |runtime error|fuzz check failed|ALARM|Test unit written' "$results/$name.log" | head -20 || true
  for file in $artifacts; do
    echo "-- input $file ($(stat -c %s "$file") bytes):"
    od -A d -t x1z -v "$file" | head -40
  done
done
exit "$failed"
