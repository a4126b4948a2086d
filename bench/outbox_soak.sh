#!/usr/bin/env bash
# Exactly once under crashes: `run` drains an outbox while it is killed at its
# fault points and from outside, and is restarted until every job is reported;
# then no job may have gone out twice and every job must have a result.
# Usage: bench/outbox_soak.sh [JOBS [SEED]]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target TidewickAgent tidewick-sendhelm-standin outbox_soak >/dev/null
build/bench/bench/outbox_soak "$@"
