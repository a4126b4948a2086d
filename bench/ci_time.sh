#!/usr/bin/env bash
# Time of CI as a fresh clone sees it: clones the committed checkout into a
# temporary folder and runs scripts/test.sh pinned to CPUS (a taskset CPU list,
# default "0,1": two cores) with the compiler cache off. Prints the build time
# (up to the start of the test run), the test time and the total against the
# 35-minute target, and the test cases run: GoogleTest cases from their XML
# reports plus the CTest entries that run no GoogleTest program.
# Usage: bench/ci_time.sh [CPUS]
set -euo pipefail
cd "$(dirname "$0")/.."
cpus="${1:-0,1}"
target=$((35 * 60))

work=$(mktemp -d "${TMPDIR:-/tmp}/tidewick-ci-time.XXXXXX")
echo "ci_time: cloning $(git rev-parse --short HEAD) into $work (CPUs $cpus)"
git clone -q "$PWD" "$work/clone"
mkdir "$work/gtest"

start=$(date +%s)
tests_start=""
# ctest prints "Test project" as it starts: everything before it is set-up and build.
while IFS= read -r line; do
  printf '%s\n' "$line" >>"$work/test.log"
  if [ -z "$tests_start" ] && [[ "$line" == "Test project"* ]]; then
    tests_start=$(date +%s)
  fi
done < <(cd "$work/clone" && CCACHE_DISABLE=1 GTEST_OUTPUT="xml:$work/gtest/" \
           taskset -c "$cpus" scripts/test.sh 2>&1 && s=0 || s=$?; echo "ci_time-status $s")
end=$(date +%s)
status=$(sed -n 's/^ci_time-status //p' "$work/test.log")
tests_start=${tests_start:-$end}

minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
total=$((end - start))
echo "build: $(minutes $((tests_start - start)))"
echo "tests: $(minutes $((end - tests_start)))"
echo "total: $(minutes "$total") (target: at most 35 min) $([ "$total" -le "$target" ] && echo met || echo MISSED)"

(cd "$work/clone/build/test" && ctest --show-only=json-v1) >"$work/ctest.json"
/usr/bin/python3 - "$work/gtest" "$work/ctest.json" <<'EOF'
import json, os, re, sys
import xml.etree.ElementTree as ET

reports, listing = sys.argv[1], sys.argv[2]
cases, programs = set(), set()
for name in os.listdir(reports):
    # gtest names a report after its program, with _N added when the name is taken.
    program = re.sub(r'(_\d+)?\.xml$', '', name)
    programs.add(program)
    try:
        root = ET.parse(os.path.join(reports, name)).getroot()
    except ET.ParseError:
        continue
    for case in root.iter('testcase'):
        if case.get('status', 'run') == 'run':
            cases.add((program, case.get('classname'), case.get('name')))
other = 0
for test in json.load(open(listing))['tests']:
    if not any(os.path.basename(arg) in programs for arg in test.get('command', [])):
        other += 1
print(f"test cases: {len(cases) + other} ({len(cases)} GoogleTest cases, {other} other CTest entries)")
EOF
echo "log: $work/test.log"
exit "$status"
