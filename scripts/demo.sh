#!/usr/bin/env bash
# Runs the menu-bar app as a user would meet it: the local HTTPS stand-in of the
# cloud service hands out a pairing code, a pairing link fills it into the
# app's panel, Pair is pressed, the app starts its agent and the conversations
# of a sample Messages database reach the stand-in. Everything lives in a
# throw-away home folder with a private D-Bus session and Secret Service.
#
# With a display ($DISPLAY) the app opens there and you press Pair yourself;
# without one it runs under Xvfb with trayer as the tray, presses Pair with
# xdotool and leaves screenshots of the panel before and after pairing.
# Ctrl-C quits the app, which stops its agent.
#
#   scripts/demo.sh
#   TIDEWICK_DEMO_CHECK=1 scripts/demo.sh   # headless, checks each step and ends (the test of this script)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
preset=${TIDEWICK_DEMO_PRESET:-bench}
build=${TIDEWICK_DEMO_BUILD:-$root/build/$preset}
check=${TIDEWICK_DEMO_CHECK:-0}
source "$root/scripts/lib/app_session.sh"

if [ "${TIDEWICK_DEMO_SESSION:-}" != 1 ]; then
  if [ "$check" != 1 ]; then
    scripts/setup.sh
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target Tidewick TidewickAgent tidewick-cloud-standin \
      tidewick-sendhelm-standin tidewick-screenshot
  fi
  export TIDEWICK_DEMO_SESSION=1 TIDEWICK_DEMO_BUILD="$build"
  if [ -n "${DISPLAY:-}" ] && [ "$check" != 1 ]; then
    export TIDEWICK_DEMO_HEADLESS=0
    exec dbus-run-session -- "$0" "$@"
  fi
  export TIDEWICK_DEMO_HEADLESS=1
  exec_in_xvfb_session "$0" "$@"
fi

# ---- Inside the private session ----
headless=$TIDEWICK_DEMO_HEADLESS
app=$build/Tidewick.app/Contents/MacOS/Tidewick
shots=$build/demo
begin_work
fail() {
  echo "demo: $*" >&2
  echo "--- the app's output:" >&2
  cat "$work/app.log" >&2 || true
  exit 1
}

use_work_home
mkdir -p "$shots"
start_cloud_standin testing/demo-cloud.json

# The sample Messages database: one conversation, and one more later.
conversation() {
  python3 - "$messages" "$@" <<'PY'
import sqlite3, sys, time
path, number, text = sys.argv[1:4]
db = sqlite3.connect(path)
handle = db.execute("INSERT INTO handle (id, service) VALUES (?, 'iMessage')", (number,)).lastrowid
chat = db.execute("INSERT INTO chat (guid, chat_identifier, service_name, style) VALUES (?, ?, 'iMessage', 45)",
                  ("iMessage;-;" + number, number)).lastrowid
db.execute("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)", (chat, handle))
now = int((time.time() - 978307200) * 1e9)
message = db.execute("INSERT INTO message (guid, text, handle_id, service, date) VALUES (?, ?, ?, 'iMessage', ?)",
                     ("demo-%d-%s" % (now, number), text, handle, now)).lastrowid
db.execute("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?, ?)", (chat, message))
db.commit()
PY
}
make_messages_database
conversation +15550001111 "See you on Friday"
sync_every_conversation

if [ "$headless" = 1 ]; then start_tray_host; fi

echo "Starting Tidewick (home: $home)"
start_app

link="tidewick://pair?code=DEMO-2026&cloud=$cloud"
echo "Opening the pairing link $link"
open_link "$link"
find_panel

screenshot() {
  if [ "$headless" = 1 ]; then
    "$build/app/tests/tidewick-screenshot" "$shots/$1" && echo "Screenshot: $shots/$1"
  fi
}
screenshot panel-before-pair.png

if [ "$headless" = 1 ]; then
  echo "Pressing Pair"
  press_pair
else
  echo "The panel shows the code from the link: press Pair."
fi

# The app's own long-running agent: its child, started with "run".
app_agent() { pgrep -P "$app_pid" -xf "$build/Tidewick.app/Contents/MacOS/TidewickAgent run"; }
wait_for 600 app_agent || fail "no agent started after pairing"
agent_pid=$(app_agent | head -n 1)
echo "The app started its agent (pid $agent_pid)"
sleep 2
screenshot panel-after-pair.png

echo "(Messages: a new conversation from +15550102222)"
conversation +15550102222 "Hello, is the shop open on Saturday?"
wait_for 300 grep -q "POST /v1/devices/conversation-sync -> " "$work/cloud.log" ||
  fail "the new conversation did not reach the stand-in"
echo "The stand-in received:"
sed -n 's/^stand-in: \([A-Z]* [^ ?]*\).*/\1/p' "$work/cloud.log" | sort | uniq -c

agent_pid=$(app_agent | head -n 1)
[ -n "$agent_pid" ] || fail "the agent no longer runs"
if [ "$check" = 1 ]; then
  kill -INT "$app_pid"
else
  echo "Tidewick runs; Ctrl-C quits it."
  trap 'kill -INT "$app_pid" 2>/dev/null || true' INT
fi
status=0
wait "$app_pid" || status=$?
trap - INT
wait_for 50 sh -c "! kill -0 $agent_pid 2>/dev/null" || fail "the agent outlived the app"
echo "Tidewick quit (status $status) and its agent stopped."
[ "$status" = 0 ] || fail "the app ended with status $status"
