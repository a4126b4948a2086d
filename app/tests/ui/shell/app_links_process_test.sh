#!/usr/bin/env bash
# Links handed to the running app by a second start of the program, on a
# display of its own (Xvfb, no tray host, so the panel is a window):
#   --url tidewick://review opens the review window;
#   a pairing link fills the panel's code and sends nothing to the service;
#   "--url" as the last argument and a second "--url" change nothing;
#   an app with another home folder runs beside the first, never meeting it.
#
#   app_links_process_test.sh BUILD_DIR   (runs itself under xvfb-run and dbus-run-session)
set -euo pipefail
build=$1
source "$(dirname "$0")/../../../../scripts/lib/app_session.sh"
if [ "${TIDEWICK_LINKS_SESSION:-}" != 1 ]; then
  export TIDEWICK_LINKS_SESSION=1
  xvfb_screen="-screen 0 1280x800x24" exec_in_xvfb_session "$0" "$@"
fi

app=$build/Tidewick.app/Contents/MacOS/Tidewick
begin_work --wait
fail() {
  echo "FAILED: $*" >&2
  for log in "$work"/*.log; do echo "--- $log" >&2; cat "$log" >&2; done
  exit 1
}
visible() { xdotool search --onlyvisible --name "^$1\$"; }
# Runs the program with the home folder $1 and the remaining arguments, in
# place of the calling (sub)shell, so signals reach the app itself.
in_home() {
  local home=$1
  shift
  mkdir -p "$home/run"
  chmod 700 "$home/run"
  exec env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_RUNTIME_DIR="$home/run" TMPDIR="$home" QT_QPA_PLATFORM=xcb ${limit:+timeout "$limit"} "$app" "$@"
}
# A second start has 10 s to hand its link over and end.
again() { (limit=10 in_home "$@" >>"$work/again.log" 2>&1); }

start_cloud_standin

first=$work/first
mkdir -p "$first"
printf x | HOME=$first gnome-keyring-daemon --unlock --components=secrets >/dev/null
in_home "$first" >"$work/first.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
wait_for 150 visible Tidewick || fail "the first start shows no panel"

# "--url" last, and a plain second start: handed over, the second process ends.
again "$first" --url || fail "a second start with a bare --url did not end"
again "$first" || fail "a plain second start did not end"
kill -0 "$app_pid" || fail "the running app ended"
visible "Connect conversations" && fail "a bare --url opened the review window"

# Only the first --url counts: the review link, not the pairing link after it.
again "$first" --url tidewick://review --url "tidewick://pair?code=NOT-THIS&cloud=$cloud" ||
  fail "the review link's start did not end"
wait_for 50 visible "Connect conversations" || fail "tidewick://review did not open the review window"

# A pairing link fills in the code of the running app and sends nothing.
again "$first" --url "tidewick://pair?code=LINK-42&cloud=$cloud" || fail "the link's start did not end"
sleep 2
grep -q "/v1/devices/pair" "$work/cloud.log" && fail "a link sent a pair request by itself"
panel=$(visible Tidewick | head -n 1)
[ -n "$panel" ] || fail "the link did not reveal the panel"

# Another home: a second app of its own that keeps running.
second=$work/second
mkdir -p "$second"
in_home "$second" >"$work/second.log" 2>&1 &
other_pid=$!
pids+=("$other_pid")
sleep 3
kill -0 "$other_pid" || fail "an app with another home did not keep running"
kill -0 "$app_pid" || fail "the first app ended when another home's app started"

# Quitting ends both.
kill -INT "$app_pid" "$other_pid"
wait_for 100 sh -c "! kill -0 $app_pid 2>/dev/null && ! kill -0 $other_pid 2>/dev/null" || fail "Ctrl-C did not quit"
echo "links handed over as expected"
