#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs its working commands against a
# throw-away configuration directory and the local HTTPS stand-in of the cloud service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --target TidewickAgent tidewick-cloud-standin

agent=build/bench/Tidewick.app/Contents/MacOS/TidewickAgent
work=$(mktemp -d)
cloud_pid=""
cleanup() {
  if [ -n "$cloud_pid" ]; then kill "$cloud_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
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

# The local stand-in of the cloud service: real TLS on 127.0.0.1, signed by the
# test authority that this build trusts, replies scripted in testing/demo-cloud.json.
build/bench/testing/tidewick-cloud-standin testing/demo-cloud.json >"$work/cloud.url" 2>"$work/cloud.log" &
cloud_pid=$!
for _ in $(seq 100); do [ -s "$work/cloud.url" ] && break; sleep 0.05; done
cloud=$(head -n 1 "$work/cloud.url")
echo "Cloud stand-in listening at $cloud"; echo
show config "$cloud/"
show pair 123456
echo "agent.json:"; cat "$TIDEWICK_CONFIG_DIR/agent.json"; echo; echo
show status
# A Messages database from the real schema that knows one phone number by iMessage and SMS.
export IMESSAGE_CHAT_DB="$work/chat.db"
python3 - "$IMESSAGE_CHAT_DB" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript(open("testing/fixtures/messages-schema.sql").read())
db.executemany("INSERT INTO handle (id, service) VALUES (?, ?)", [("+15550001111", "iMessage"), ("+15550001111", "SMS")])
db.commit()
PY
# As the app writes it before each start: the service and the token only. The
# next command that needs the service fetches the location first.
printf '{\n  "cloudBase": "%s",\n  "token": "demo-token"\n}' "$cloud" >"$TIDEWICK_CONFIG_DIR/agent.json"
show handles
show status
# The long-running agent for a few seconds: one heartbeat and one contact
# annotation, then SIGINT ends it with status 0.
echo "\$ TidewickAgent run   (interrupted after 3 s)"
TIDEWICK_AGENT_PARENT_PID=$$ "$agent" run &
agent_pid=$!
sleep 3
kill -INT "$agent_pid"
wait "$agent_pid" && echo "exit status 0"
echo
# What the app runs after the long-running agent exited with status 1; the second
# run within five minutes queues nothing new.
show diagnostics capture-exit 1
show diagnostics capture-exit 1
echo "The stand-in received:"; cat "$work/cloud.log"
