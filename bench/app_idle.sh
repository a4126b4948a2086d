#!/usr/bin/env bash
# Idle cost of the menu-bar app, paired (as scripts/demo.sh pairs it) with its
# agent running, under Xvfb with trayer and a private D-Bus session. Over
# SECONDS (default 60): the app's CPU share of one core, the app and its
# children together (the live agent, plus the reaped `review count` runs of
# the poll through the app's cutime/cstime), and the app's resident memory.
# Targets: app < 1%, app and children < 3%, app resident < 80 MB.
# Usage: bench/app_idle.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
root=$PWD
build=$root/build/bench
source "$root/scripts/lib/app_session.sh"

if [ "${TIDEWICK_BENCH_SESSION:-}" != 1 ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target Tidewick TidewickAgent tidewick-cloud-standin tidewick-sendhelm-standin >/dev/null
  export TIDEWICK_BENCH_SESSION=1
  exec_in_xvfb_session "$0" "$@"
fi

app=$build/Tidewick.app/Contents/MacOS/Tidewick
begin_work
fail() {
  echo "app_idle: $*" >&2
  cat "$work/app.log" >&2 || true
  exit 1
}

use_work_home
start_paired_demo_app
agent=$(agent_pid)

ticks_per_second=$(getconf CLK_TCK)
own_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
all_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }

app_start=$(own_ticks "$app_pid")
reaped_start=$(awk '{print $16 + $17}' "/proc/$app_pid/stat")
agent_start=$(all_ticks "$agent")
start_ns=$(date +%s%N)
peak_kb=0
for _ in $(seq "$seconds"); do
  sleep 1
  kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status")
  if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
done
[ "$(agent_pid)" = "$agent" ] || fail "the agent was restarted while idle"
app_end=$(own_ticks "$app_pid")
reaped_end=$(awk '{print $16 + $17}' "/proc/$app_pid/stat")
agent_end=$(all_ticks "$agent")
end_ns=$(date +%s%N)
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status")
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$app_pid/status")

awk -v app=$((app_end - app_start)) -v reaped=$((reaped_end - reaped_start)) -v agent=$((agent_end - agent_start)) \
    -v hz="$ticks_per_second" -v ns=$((end_ns - start_ns)) -v rss="$rss_kb" -v peak="$peak_kb" -v hwm="$hwm_kb" 'BEGIN {
  wall = ns / 1e9
  a = app / hz / wall * 100
  all = (app + reaped + agent) / hz / wall * 100
  printf "idle %.1f s, paired, agent running\n", wall
  printf "app CPU: %.3f%% of one core (%d ticks) %s\n", a, app, (a < 1 ? "within target, < 1%" : "OVER TARGET of 1%")
  printf "app and children CPU: %.3f%% (agent %d ticks, reaped children %d ticks) %s\n", all, agent, reaped,
         (all < 3 ? "within target, < 3%" : "OVER TARGET of 3%")
  printf "app resident: %.1f MB at the end, %.1f MB peak while idle, %.1f MB peak since start (VmHWM) %s\n",
         rss / 1024, peak / 1024, hwm / 1024, (peak / 1024 < 80 ? "within target, < 80 MB" : "OVER TARGET of 80 MB")
  exit (a < 1 && all < 3 && peak / 1024 < 80) ? 0 : 1
}'
