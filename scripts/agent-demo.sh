#!/usr/bin/env bash
# Sets up the machine, builds the agent alone and runs its working commands against a
# throw-away configuration directory and the local HTTPS stand-in of the cloud service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --target TidewickAgent tidewick-cloud-standin tidewick-sendhelm-standin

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
# A Messages database from the real schema with a few sample conversations
# (older than the agent's first run, so they stay where they are).
export IMESSAGE_CHAT_DB="$work/chat.db"
conversation() {
  python3 - "$IMESSAGE_CHAT_DB" "$@" <<'PY'
import sqlite3, sys, time
path, number, text = sys.argv[1:4]
db = sqlite3.connect(path)
handles = [db.execute("INSERT INTO handle (id, service) VALUES (?, ?)", (number, service)).lastrowid
           for service in ("iMessage", "SMS")]
chat = db.execute("INSERT INTO chat (guid, chat_identifier, service_name, style) VALUES (?, ?, 'iMessage', 45)",
                  ("iMessage;-;" + number, number)).lastrowid
db.execute("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)", (chat, handles[0]))
now = int((time.time() - 978307200) * 1e9)
message = db.execute("INSERT INTO message (guid, text, handle_id, service, date) VALUES (?, ?, ?, 'iMessage', ?)",
                     ("demo-%d-%s" % (now, number), text, handles[0], now)).lastrowid
db.execute("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?, ?)", (chat, message))
db.commit()
PY
}
python3 - "$IMESSAGE_CHAT_DB" <<'PY'
import sqlite3, sys
sqlite3.connect(sys.argv[1]).executescript(open("testing/fixtures/messages-schema.sql").read())
PY
conversation +15550001111 "See you on Friday"
conversation +15550002222 "Thanks for the quick reply"
# As the app writes it before each start: the service and the token only. The
# next command that needs the service fetches the location first.
printf '{\n  "cloudBase": "%s",\n  "token": "demo-token"\n}' "$cloud" >"$TIDEWICK_CONFIG_DIR/agent.json"
show handles
show status
show diagnostics capture-exit 1
show diagnostics capture-exit 1
echo "The stand-in received so far:"; cat "$work/cloud.log"; echo

# The send helper: the test kit's stand-in, which writes the rows Messages
# would write for what it sends into the sample database.
export SENDHELM_BIN=build/bench/testing/tidewick-sendhelm-standin SENDHELM_STANDIN_LOG="$work/sendhelm.log"
# Messages marks a sent reply delivered, then read.
receipt() {
  python3 - "$IMESSAGE_CHAT_DB" "$1" <<'PY'
import sqlite3, sys, time
path, column = sys.argv[1:3]
now = int((time.time() - 978307200) * 1e9)
db = sqlite3.connect(path)
assignments = "is_delivered=1, date_delivered=?" if column == "delivered" else "date_read=?"
db.execute("UPDATE message SET " + assignments + " WHERE is_from_me=1", (now,))
db.commit()
PY
}

# The app's sync settings: every new one-to-one conversation goes to the CRM.
printf '{"locationId":"demo-location","mode":"both","since":0}' >"$TIDEWICK_CONFIG_DIR/conversation-sync.json"
echo "\$ TidewickAgent run   (the CRM's outbox holds a reply to +15550001111, handed out twice;"
echo "                       new conversations arrive every 3 s; Ctrl-C ends it)"
echo "The stand-in receives:"
tail -n 0 -f "$work/cloud.log" &
tail_pid=$!
TIDEWICK_AGENT_PARENT_PID=$$ "$agent" run &
agent_pid=$!
stopping=0
trap 'stopping=1' INT
n=0
while [ "$stopping" = 0 ] && kill -0 "$agent_pid" 2>/dev/null; do
  sleep 3 || true
  [ "$stopping" = 0 ] || break
  n=$((n + 1))
  number="+1555010$(printf '%04d' "$n")"
  echo "(Messages: a new conversation from $number)"
  conversation "$number" "Hello, this is new conversation $n"
  if [ "$n" = 2 ]; then echo "(Messages: the reply was delivered)"; receipt delivered; fi
  if [ "$n" = 4 ]; then echo "(Messages: the reply was read)"; receipt read; fi
done
kill -INT "$agent_pid" 2>/dev/null || true
status=0
wait "$agent_pid" || status=$?
sleep 0.2
kill "$tail_pid" 2>/dev/null || true
echo
echo "TidewickAgent run ended with exit status $status"
echo "The send helper ran $(wc -l <"$work/sendhelm.log" 2>/dev/null || echo 0) time(s):"
cat "$work/sendhelm.log" 2>/dev/null || true
