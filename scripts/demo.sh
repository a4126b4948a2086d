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
  exec xvfb-run --auto-servernum --server-args="-screen 0 1280x800x24 -dpi 96" dbus-run-session -- "$0" "$@"
fi

# ---- Inside the private session ----
headless=$TIDEWICK_DEMO_HEADLESS
app=$build/Tidewick.app/Contents/MacOS/Tidewick
shots=$build/demo
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "demo: $*" >&2
  echo "--- the app's output:" >&2
  cat "$work/app.log" >&2 || true
  exit 1
}
source "$root/scripts/lib/wait_for.sh"

home=$work/home
mkdir -p "$home" "$work/run" "$shots"
chmod 700 "$work/run"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
export XDG_RUNTIME_DIR=$work/run TMPDIR=$work
unset TIDEWICK_CONFIG_DIR SENDHELM_BIN
# The device token lives in the Secret Service: an unlocked keyring of this session.
printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# The cloud stand-in: real TLS on 127.0.0.1, signed by the test authority this build trusts.
"$build/testing/tidewick-cloud-standin" testing/demo-cloud.json >"$work/cloud.url" 2>"$work/cloud.log" &
pids+=($!)
wait_for 100 test -s "$work/cloud.url" || fail "the cloud stand-in did not start"
cloud=$(head -n 1 "$work/cloud.url")

# The sample Messages database, where the app and its agent look for it.
messages=$home/Library/Messages/chat.db
mkdir -p "$(dirname "$messages")"
# The stand-in send helper writes what it sends into the database named here,
# as Messages would.
export IMESSAGE_CHAT_DB=$messages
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
python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).executescript(open(sys.argv[2]).read())' \
  "$messages" testing/fixtures/messages-schema.sql
conversation +15550001111 "See you on Friday"
# The business sends every new one-to-one conversation to the CRM.
mkdir -p "$home/.tidewick"
chmod 700 "$home/.tidewick"
printf '{"locationId":"demo-location","mode":"both","since":0}' >"$home/.tidewick/conversation-sync.json"

if [ "$headless" = 1 ]; then
  trayer --edge top --align right --widthtype pixel --width 120 --height 24 --transparent false >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
fi

echo "Starting Tidewick (home: $home)"
QT_QPA_PLATFORM=xcb "$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
# Each launch makes the app the handler of its links.
wait_for 100 test -f "$XDG_DATA_HOME/applications/com.corviworks.tidewick.desktop" || fail "the app did not start"

link="tidewick://pair?code=DEMO-2026&cloud=$cloud"
echo "Opening the pairing link $link"
if ! wait_for 50 sh -c 'xdg-mime query default x-scheme-handler/tidewick | grep -q tidewick' ||
  ! xdg-open "$link" >/dev/null 2>&1; then
  # xdg-open hands the link to the app's desktop entry; without it, a second start does the same.
  "$app" --url "$link"
fi
wait_for 100 xdotool search --onlyvisible --name '^Tidewick$' || fail "the panel did not open"
panel=$(xdotool search --onlyvisible --name '^Tidewick$' | head -n 1)
sleep 0.5

screenshot() {
  if [ "$headless" = 1 ]; then
    "$build/app/tests/tidewick-screenshot" "$shots/$1" && echo "Screenshot: $shots/$1"
  fi
}
screenshot panel-before-pair.png

if [ "$headless" = 1 ]; then
  echo "Pressing Pair"
  xdotool windowfocus --sync "$panel" 2>/dev/null || true
  xdotool key --clearmodifiers Return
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
