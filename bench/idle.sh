#!/usr/bin/env bash
# Idle cost of the long-running agent: `run` against the local cloud stand-in
# and a Messages database with nothing new, measured for a minute after the
# first pass. Targets: under 1% of one core and under 20 MB resident memory.
# Usage: bench/idle.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/idle_agent.sh
seconds="${1:-60}"
cmake --preset bench >/dev/null
cmake --build --preset bench --target TidewickAgent tidewick-cloud-standin >/dev/null

agent=build/bench/Tidewick.app/Contents/MacOS/TidewickAgent
begin_idle_work

# A Messages database of a lived-in Mac; the agent starts at its newest row, so nothing is new.
python3 testing/tools/mkchatdb.py "$work/chat.db" 20000 200 >/dev/null

start_idle_agent "$agent"
sleep 3  # start-up and the first pass (heartbeat, annotation)

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status"; }

start_ticks=$(cpu_ticks)
start_ns=$(date +%s%N)
peak_kb=0
for _ in $(seq "$seconds"); do
  sleep 1
  kb=$(rss_kb)
  if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
done
end_ticks=$(cpu_ticks)
end_ns=$(date +%s%N)
lifetime_peak_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent_pid/status")

kill -INT "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=""

if [ -s "$work/agent.log" ]; then echo "agent log:"; cat "$work/agent.log"; fi
heartbeats=$(grep -c 'POST /v1/devices/heartbeat' "$work/cloud.log" || true)
# A failing agent is no idle agent: a request the script has no reply for, or
# a diagnostic code the agent recorded, voids the figures.
unanswered=$(grep -c '(no route)' "$work/cloud.log" || true)
diagnostics=$(grep -c '"tidewickDiagnostic"' "$work/agent.log" || true)
if [ "$unanswered" -gt 0 ]; then echo "requests without a scripted route:"; grep '(no route)' "$work/cloud.log" | sort | uniq -c; fi
awk -v ticks=$((end_ticks - start_ticks)) -v hz="$ticks_per_second" -v ns=$((end_ns - start_ns)) \
    -v peak="$peak_kb" -v hwm="$lifetime_peak_kb" -v beats="$heartbeats" -v status="$status" \
    -v unanswered="$unanswered" -v diagnostics="$diagnostics" 'BEGIN {
  wall = ns / 1e9
  cpu = ticks / hz / wall * 100
  printf "idle %.1f s: CPU %.3f%% of one core (%d ticks), resident %.1f MB (peak while idle), %.1f MB (peak since start)\n",
         wall, cpu, ticks, peak / 1024, hwm / 1024
  printf "heartbeats sent: %d, exit status after SIGINT: %d\n", beats, status
  if (unanswered > 0 || diagnostics > 0) {
    printf "INVALID: %d requests without a scripted route, %d diagnostic lines from the agent\n", unanswered, diagnostics
    exit 1
  }
  ok = cpu < 1 && peak / 1024 < 20 && status == 0
  print (ok ? "within targets (CPU < 1%, resident < 20 MB)" : "OVER TARGET")
  exit ok ? 0 : 1
}'
