#!/usr/bin/env bash
# One Tidewick and one agent per home, whatever a second start of the real
# program brings (on a display of its own, in a private D-Bus session, the
# first app paired with the cloud stand-in and running its agent):
#   a 70,000-character link: refused, a message on standard error and in a
#   window, and exit status 1 once the window is answered; left unanswered,
#   SIGTERM ends it;
#   a start while the running app is stopped (SIGSTOP) for 5 s: handed over
#   once it runs again; stopped for 15 s: the same, the message naming the
#   lock file and the running app's pid;
#   without XDG_RUNTIME_DIR, another user's socket under the name the shared
#   temporary folder would give: neither used nor removed (root only).
#
#   single_instance_process_test.sh BUILD_DIR   (runs itself under xvfb-run and dbus-run-session)
set -euo pipefail
build=$1
source "$(dirname "$0")/../../../../scripts/lib/app_session.sh"
if [ "${TIDEWICK_SINGLE_SESSION:-}" != 1 ]; then
  export TIDEWICK_SINGLE_SESSION=1
  exec_in_xvfb_session "$0" "$@"
fi

app=$build/Tidewick.app/Contents/MacOS/Tidewick
begin_work --wait
fail() {
  echo "FAILED: $*" >&2
  for log in "$work"/*.log "$work"/*.err; do
    [ -f "$log" ] || continue
    echo "--- $log" >&2
    head -c 4000 "$log" >&2
  done
  exit 1
}

# The programs of this home: Tidewick apps, and agents running `run`.
of_home() {
  local pid
  for pid in $(pgrep -x "$1"); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "HOME=$home" && echo "$pid"
  done
  return 0
}
tidewicks() { of_home Tidewick; }
agents() {
  local pid
  for pid in $(of_home TidewickAgent); do
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q ' run $' && echo "$pid"
  done
  return 0
}
one_app_and_agent() { [ "$(tidewicks)" = "$app_pid" ] && [ "$(agents | wc -l)" = 1 ]; }
# Checked after a second start has ended: a pairing restarts the agent, so a
# moment without one is waited out.
one_of_each() {
  wait_for 50 one_app_and_agent ||
    fail "$1: Tidewick processes: $(tidewicks | tr '\n' ' '); agents: $(agents | tr '\n' ' ')"
}
# A second start: its standard error in NAME.err, its exit status in NAME.status.
second_start() {
  local name=$1 status=0
  shift
  QT_QPA_PLATFORM=xcb timeout 40 "$app" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  echo "$status" >"$work/$name.status"
}
status_of() { cat "$work/$1.status"; }
# A second start that is refused tells why in a window of its own; Return answers it.
refusal_window() {
  local pid
  pid=$(tidewicks | grep -vxF "$app_pid" | head -n 1)
  [ -n "$pid" ] && xdotool search --onlyvisible --pid "$pid" | head -n 1 | grep .
}
# Answered only once that start has ended: on a loaded display the window can
# be missed between two of its mappings, or Return reach another one.
answer_refusal() {
  wait_for 300 refusal_window || fail "$1: no window told why the start was refused"
  local window
  for _ in $(seq 10); do
    if window=$(refusal_window); then
      xdotool windowfocus --sync "$window" 2>/dev/null || true
      xdotool key --clearmodifiers Return 2>/dev/null || true
    fi
    if wait_for 20 test -e "$work/$1.status"; then return 0; fi
  done
  fail "$1: Return did not answer the window"
}
refused_start() {
  local name=$1
  shift
  second_start "$name" "$@" &
  local second=$!
  answer_refusal "$name"
  wait "$second"
}
# What a second start said, for the test's log.
tell() { echo "$1: exit status $(status_of "$1"), standard error: $(tail -n 1 "$work/$1.err")"; }
expect_message() {
  grep -qxF "$2" "$work/$1.err" || fail "$1: no message \"$2\""
}
has_agent() { [ -n "$(agents)" ]; }
wait_for_agent() { wait_for 600 has_agent || fail "no agent started"; }

use_work_home
make_messages_database
cat >"$work/cloud.json" <<'JSON'
{
  "POST /v1/devices/pair": {"status": 200, "body": {"ok": true, "token": "single-token", "location_id": "single-location"}},
  "GET /v1/devices/me": {"status": 200, "body": {"ok": true, "online": true, "location_id": "single-location", "account_name": "One Office"}},
  "POST /v1/devices/heartbeat": {"status": 200, "body": {"ok": true}},
  "POST /v1/devices/diagnostics": {"status": 200, "body": {"ok": true}},
  "GET /v1/devices/candidates": {"status": 200, "body": {"contacts": []}},
  "POST /v1/devices/handles": {"status": 200, "body": {"ok": true}},
  "GET /v1/devices/conversations/links": {"status": 200, "body": {"links": []}},
  "GET /v1/devices/outbox": {"status": 200, "body": {"jobs": []}}
}
JSON
start_cloud_standin "$work/cloud.json"

# The first start, paired through a link and Pair, runs its agent.
start_tray_host
start_app
open_link "tidewick://pair?code=ONE-2026&cloud=$cloud"
find_panel
press_pair
wait_for_agent
one_of_each "after pairing"

# A 70,000-character link.
long="tidewick://pair?code=$(head -c 69979 /dev/zero | tr '\0' A)"
[ ${#long} = 70000 ] || fail "the long link has ${#long} characters"
refused_start long --url "$long"
tell long
[ "$(status_of long)" = 1 ] || fail "the start with a 70,000-character link ended with status $(status_of long)"
expect_message long "Tidewick is already running and refused the link: it is longer than 8192 bytes."
one_of_each "after the long link"
# Left unanswered, a polite kill ends it (it has nothing to finish).
second_start long-killed --url "$long" &
second=$!
wait_for 300 refusal_window || fail "long-killed: no window told why the start was refused"
kill -TERM "$(tidewicks | grep -vxF "$app_pid")"
wait "$second"
tell long-killed
[ "$(status_of long-killed)" = 143 ] || fail "the refused start ended with status $(status_of long-killed) on SIGTERM"
one_of_each "after the refused start was killed"

# The running app stopped for 5 s: the link waits and is handed over.
stopped_for() {
  kill -STOP "$app_pid"
  second_start "$1" --url tidewick://review &
  local second=$!
  sleep "$2"
  kill -CONT "$app_pid"
  if [ "${3:-}" = refused ]; then answer_refusal "$1"; fi
  wait "$second"
}
stopped_for stopped-5s 5
tell stopped-5s
[ "$(status_of stopped-5s)" = 0 ] || fail "the start during a 5 s stop ended with status $(status_of stopped-5s)"
wait_for 100 xdotool search --onlyvisible --name "^Connect conversations\$" ||
  fail "the link handed over after the stop did not open the review window"
one_of_each "after a 5 s stop"

# Stopped for longer than a second start waits: it gives up, and starts no app.
# It names the lock the running app holds, and the pid the app wrote there
# (with its socket's path); the lock beside the socket holds the pid alone.
name="tidewick-$(id -u)-$(printf %s "$home" | sha256sum | cut -c1-12)"
[ "$(cat "$XDG_RUNTIME_DIR/$name.lock")" = "$app_pid" ] || fail "the lock file beside the socket does not hold the app's pid"
lock=$(find "$home/.tidewick-run" -maxdepth 1 -name "tidewick-$(id -u)-*.lock")
[ "$(cat "$lock")" = "$(printf '%s\n%s' "$app_pid" "$XDG_RUNTIME_DIR/$name")" ] ||
  fail "the lock file $lock does not hold the app's pid and socket"
stopped_for stopped-15s 15 refused
tell stopped-15s
[ "$(status_of stopped-15s)" = 1 ] || fail "the start during a 15 s stop ended with status $(status_of stopped-15s)"
expect_message stopped-15s "Tidewick cannot start: the program with pid $app_pid holds its lock file \
$lock and does not answer."
one_of_each "after a 15 s stop"

# Without XDG_RUNTIME_DIR: another user has bound the socket's name in the
# shared temporary folder (and made its runtime folder there) first.
if [ "$(id -u)" != 0 ]; then
  echo "not root: the other user's socket is not tried"
else
  kill -INT "$app_pid"
  wait_for 100 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "the app did not quit"
  wait_for 50 eval '! has_agent' || fail "the agent outlived the app"
  shared=$work/shared
  mkdir -m 1777 "$shared"
  chmod 711 "$work"
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -u -c '
import os, socket, sys
shared, name, user = sys.argv[1:4]
os.mkdir(os.path.join(shared, "runtime-" + user), 0o700)
server = socket.socket(socket.AF_UNIX)
server.bind(os.path.join(shared, name))
server.listen(8)
print("listening", flush=True)
while True:
    connection, _ = server.accept()
    print("a connection", flush=True)
    connection.close()
' "$shared" "$name" "$(id -un)" >"$work/other-user.log" 2>&1 &
  pids+=($!)
  wait_for 50 grep -q listening "$work/other-user.log" || fail "the other user's socket is not there"

  export TMPDIR=$shared
  unset XDG_RUNTIME_DIR
  start_app
  wait_for_agent
  one_of_each "without a runtime folder"
  second_start no-runtime --url tidewick://review
  tell no-runtime
  [ "$(status_of no-runtime)" = 0 ] || fail "the second start without a runtime folder ended with status $(status_of no-runtime)"
  one_of_each "after a second start without a runtime folder"
  [ -S "$home/.tidewick-run/$name" ] || fail "the app does not listen in its home's folder"
  [ "$(stat -c %u "$shared/$name")" = 65534 ] || fail "the other user's socket was removed"
  if grep -q "a connection" "$work/other-user.log"; then fail "the app connected to the other user's socket"; fi
fi

kill -INT "$app_pid"
wait_for 100 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "Ctrl-C did not quit"
echo "one app and one agent after every second start"
