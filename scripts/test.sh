#!/usr/bin/env bash
# Sets up the machine, builds the test preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset test
cmake --build --preset test
# Many tests spend their time waiting on time-outs and child programs, so run
# at least four at once even on a two-core machine.
jobs=$(nproc)
if ((jobs < 4)); then jobs=4; fi
ctest --preset test -j "$jobs"
