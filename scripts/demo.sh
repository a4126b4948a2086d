#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs its working commands against a
# throw-away configuration directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --target TidewickAgent

agent=build/bench/Tidewick.app/Contents/MacOS/TidewickAgent
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TIDEWICK_CONFIG_DIR="$work/config" HOME="$work"

show() { echo "\$ TidewickAgent $*"; "$agent" "$@" || true; echo; }
show --version
show status
show config https://cloud.example/
echo "agent.json:"; cat "$TIDEWICK_CONFIG_DIR/agent.json"; echo; echo
show status
show config http://cloud.example/
show review count loc-demo
show review failures loc-demo
