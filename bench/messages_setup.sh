#!/usr/bin/env bash
# Times the Messages readiness probe on a realistic home and after an account
# file near its size limit changed. Usage: bench/messages_setup.sh [CHECKS]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target messages_setup_bench
build/bench/bench/messages_setup_bench "$@"
