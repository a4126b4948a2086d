#!/usr/bin/env bash
# Start cost of the agent: the app runs `review count` every few seconds, so
# a command that stays off the network should cost about what a bare process
# does. Times whole processes of the release build, side by side in rounds:
# /bin/true, `--version`, `review count LOCATION` on a store with counts and
# `status`; prints each median CPU time (user and system), wall time and page
# faults, and the ratio of CPU time to /bin/true's (target: at most 2). Beside
# them runs bench/sqlite_floor, which only opens the store and counts three
# of its tables, linked as the agent is: no agent answers `review count` for less.
# A second pass times `review count` again while another connection holds the
# store open, as `run` does whenever the app polls: the store's -wal and -shm
# files then already exist. Then the resident memory of the idle `run` with
# the cloud stand-in answering its routes (target: under 16 MB), on the bench
# build, whose test authority the stand-in's certificate needs.
# Usage: bench/agent_start.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/idle_agent.sh
rounds="${1:-40}"
cmake --preset release >/dev/null
cmake --build --preset release --target TidewickAgent >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench --target TidewickAgent tidewick-cloud-standin sqlite_floor >/dev/null

agent=$PWD/build/release/Tidewick.app/Contents/MacOS/TidewickAgent
bench_agent=$PWD/build/bench/Tidewick.app/Contents/MacOS/TidewickAgent
floor=$PWD/build/bench/bench/sqlite_floor
begin_idle_work

export HOME="$work" TIDEWICK_CONFIG_DIR="$work/config" IMESSAGE_CHAT_DB="$work/chat.db"
mkdir -p -m 0700 "$TIDEWICK_CONFIG_DIR"
store="$TIDEWICK_CONFIG_DIR/review.sqlite"
location=bench-location  # as start_idle_agent pairs it
printf '{"cloudBase":"https://cloud.example","token":"bench-token","locationId":"%s"}' "$location" \
  >"$TIDEWICK_CONFIG_DIR/agent.json"

# The agent makes its store; the rows are those of a Mac with messages held
# for review, unreadable rows and diagnostic events.
"$agent" review count "$location" >/dev/null
python3 - "$store" "$location" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
location, now = sys.argv[2], int(time.time() * 1000)
day = 86_400_000
db.executemany("INSERT INTO pending_messages VALUES(?,?,?,?,'pending',?,?)",
               [(location, f"guid-{i}", f"+1555000{i:04d}", now - i * 1000, now + day, now) for i in range(40)])
db.executemany("INSERT INTO sync_read_failures VALUES(?,?,'text_unreadable',?)",
               [(location, i, now) for i in range(5)])
db.executemany("INSERT INTO diagnostic_events VALUES(?,?,?,?,3,?)",
               [(location, code, now - day, now, active) for code, active in
                [("outbox_unavailable", 0), ("send_unconfirmed", 1), ("heartbeat_unavailable", 1)]])
db.commit()
PY
counts=$("$agent" review count "$location")
case "$counts" in
  *'"count":40,'*) ;;
  *) echo "agent_start: review count gave $counts" >&2; exit 1 ;;
esac

# Prints the medians of whole processes, side by side in rounds: COMMAND... with
# the first one the bare process every ratio is to.
time_commands() {
  python3 - "$rounds" "$@" <<'PY'
import os, statistics, sys, time
rounds = int(sys.argv[1])
commands = [c.split() for c in sys.argv[2:]]
quiet = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0), (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
cpu = [[] for _ in commands]
wall = [[] for _ in commands]
faults = [[] for _ in commands]
for _ in range(rounds):
    for i, command in enumerate(commands):
        started = time.perf_counter()
        pid = os.posix_spawn(command[0], command, os.environ, file_actions=quiet)
        _, status, usage = os.wait4(pid, 0)
        wall[i].append((time.perf_counter() - started) * 1000)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"agent_start: {' '.join(command)} failed")
        cpu[i].append((usage.ru_utime + usage.ru_stime) * 1000)
        faults[i].append(usage.ru_minflt + usage.ru_majflt)
bare = statistics.median(cpu[0])
worst = 0.0
for i, command in enumerate(commands):
    program = os.path.basename(command[0])
    name = command[0] if i == 0 else " ".join([program] + [os.path.basename(word) for word in command[1:]])
    ratio = statistics.median(cpu[i]) / bare
    line = (f"{name:<42} CPU {statistics.median(cpu[i]):6.2f} ms  wall {statistics.median(wall[i]):6.2f} ms"
            f"  faults {statistics.median(faults[i]):4.0f}")
    if i > 0:
        line += f"  {ratio:4.2f}x /bin/true "
        if program == "TidewickAgent":
            worst = max(worst, ratio)
            line += "within target, at most 2x" if ratio <= 2 else "OVER TARGET of 2x"
        else:
            line += "(the floor: nothing less answers the count)"
    print(line)
sys.exit(0 if worst <= 2 else 1)
PY
}

timing=0
echo "$rounds rounds, medians of whole processes (CPU is user + system time)"
time_commands /bin/true "$agent --version" "$agent review count $location" "$agent status" "$floor $store $location" ||
  timing=$?

# The poll as the app makes it: `run` holds the store, so its -wal and -shm
# files exist and each `review count` opens them instead of making them.
# The holder keeps its connection until the bench closes its input, which also
# happens if the bench ends early.
holder_script='
import pathlib, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("SELECT count(*) FROM pending_messages").fetchall()
pathlib.Path(sys.argv[2]).touch()
sys.stdin.read()
'
exec {holder}> >(exec python3 -c "$holder_script" "$store" "$work/holder.ready")
holder_pid=$!
until [ -e "$work/holder.ready" ]; do sleep 0.1; done
if [ ! -e "$store-shm" ]; then
  echo "agent_start: the holding connection left the store without its -shm file" >&2
  exit 1
fi
echo "while another connection holds the store:"
time_commands /bin/true "$agent review count $location" "$floor $store $location" || timing=$?
exec {holder}>&-
while kill -0 "$holder_pid" 2>/dev/null; do sleep 0.1; done

# The idle agent, paired and served, as bench/idle.sh runs it.
python3 testing/tools/mkchatdb.py "$work/chat.db" 2000 50 >/dev/null
start_idle_agent "$bench_agent"
sleep 8  # start-up, the first pass and a few idle polls
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
kill -INT "$agent_pid"
wait "$agent_pid" || true
agent_pid=""
heartbeats=$(grep -c 'POST /v1/devices/heartbeat' "$work/cloud.log" || true)
unanswered=$(grep -c '(no route)' "$work/cloud.log" || true)
if [ "$heartbeats" -eq 0 ] || [ "$unanswered" -gt 0 ]; then
  echo "agent_start: the idle agent was not served ($heartbeats heartbeats, $unanswered requests without a route)" >&2
  cat "$work/agent.log" >&2
  exit 1
fi
awk -v kb="$rss_kb" -v beats="$heartbeats" 'BEGIN {
  mb = kb / 1024
  printf "idle run resident: %.1f MB (%d heartbeats served) %s\n", mb, beats,
         (mb < 16 ? "within target, under 16 MB" : "OVER TARGET of 16 MB")
  exit mb < 16 ? 0 : 1
}' && [ "$timing" -eq 0 ]
