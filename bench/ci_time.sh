#!/usr/bin/env bash
# Time of CI as a fresh clone sees it: clones the committed checkout into a
# temporary folder and runs scripts/test.sh pinned to CPUS (a taskset CPU list,
# default "0,1": two cores) with the compiler cache off. Prints the build time
# (up to the start of the test run), the test time and the total against the
# 35-minute target, and the test cases run: the GoogleTest cases of every
# entry's output plus the CTest entries that run no GoogleTest program.
# Usage: bench/ci_time.sh [CPUS]
set -euo pipefail
cd "$(dirname "$0")/.."
cpus="${1:-0,1}"
target=$((35 * 60))

work=$(mktemp -d "${TMPDIR:-/tmp}/tidewick-ci-time.XXXXXX")
echo "ci_time: cloning $(git rev-parse --short HEAD) into $work (CPUs $cpus)"
git clone -q "$PWD" "$work/clone"

start=$(date +%s)
tests_start=""
# ctest prints "Test project" as it starts: everything before it is set-up and build.
while IFS= read -r line; do
  printf '%s\n' "$line" >>"$work/test.log"
  if [ -z "$tests_start" ] && [[ "$line" == "Test project"* ]]; then
    tests_start=$(date +%s)
  fi
done < <(cd "$work/clone" && CCACHE_DISABLE=1 \
           taskset -c "$cpus" scripts/test.sh 2>&1 && s=0 || s=$?; echo "ci_time-status $s")
end=$(date +%s)
status=$(sed -n 's/^ci_time-status //p' "$work/test.log")
tests_start=${tests_start:-$end}

minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
total=$((end - start))
echo "build: $(minutes $((tests_start - start)))"
echo "tests: $(minutes $((end - tests_start)))"
echo "total: $(minutes "$total") (target: at most 35 min) $([ "$total" -le "$target" ] && echo met || echo MISSED)"

# ctest keeps every entry's output: count the GoogleTest cases each one ran.
/usr/bin/python3 - "$work/clone/build/test/Testing/Temporary/LastTest.log" <<'EOF'
import re, sys

cases = other = 0
log = open(sys.argv[1], errors='replace').read()
for block in re.split(r'\n(?=\d+/\d+ Testing: )', log):
    if not re.match(r'\d+/\d+ Testing: ', block):
        continue
    ran = set(re.findall(r'^\[ RUN      \] (\S+)', block, re.M))
    if ran:
        cases += len(ran)
    else:
        other += 1
print(f"test cases: {cases + other} ({cases} GoogleTest cases, {other} other CTest entries)")
EOF
echo "log: $work/test.log"
exit "$status"
