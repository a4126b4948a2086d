# shellcheck shell=bash
# Sourced by the scripts that run the app in a throw-away home on a display
# of their own (it brings wait_for.sh along). The steps expect the caller's
# `fail MESSAGE` and, where they start a program, `build` (the build folder)
# and `app` (the app's executable).
source "$(dirname "${BASH_SOURCE[0]}")/wait_for.sh"
app_session_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Runs COMMAND... in place of this shell on an Xvfb display of its own, inside
# a private D-Bus session; `xvfb_screen` may give other server arguments.
exec_in_xvfb_session() {
  exec xvfb-run --auto-servernum --server-args="${xvfb_screen:--screen 0 1280x800x24 -dpi 96}" \
    dbus-run-session -- "$@"
}

# A throw-away folder `work` for this run and the ids `pids` of the programs
# started in the background: at exit they are ended (and, with --wait, waited
# for) and the folder removed.
begin_work() {
  work=$(mktemp -d)
  pids=()
  wait_at_exit=${1:-}
  trap end_work EXIT
}
end_work() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ "$wait_at_exit" = --wait ]; then wait 2>/dev/null || true; fi
  rm -rf "$work"
}

# A home folder `home` in the work folder for the app and all it starts: HOME,
# the XDG folders and TMPDIR point into it, nothing names another agent folder
# or send helper.
use_work_home() {
  home=$work/home
  mkdir -p "$home" "$work/run"
  chmod 700 "$work/run"
  export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
  export XDG_RUNTIME_DIR=$work/run TMPDIR=$work
  unset TIDEWICK_CONFIG_DIR SENDHELM_BIN
  # The device token lives in the Secret Service: an unlocked keyring of this session.
  printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null
}

# The cloud stand-in (with the replies of the file ARGS names, if any): real
# TLS on 127.0.0.1, signed by the test authority this build trusts. Its base
# URL is `cloud`.
start_cloud_standin() {
  "$build/testing/tidewick-cloud-standin" "$@" >"$work/cloud.url" 2>"$work/cloud.log" &
  pids+=($!)
  wait_for 100 test -s "$work/cloud.url" || fail "the cloud stand-in did not start"
  cloud=$(head -n 1 "$work/cloud.url")
}

# An empty Messages database of the real schema, `messages`, where the app and
# its agent look for it. The stand-in send helper writes what it sends into
# the database named here, as Messages would.
make_messages_database() {
  messages=$home/Library/Messages/chat.db
  mkdir -p "$(dirname "$messages")"
  export IMESSAGE_CHAT_DB=$messages
  python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).executescript(open(sys.argv[2]).read())' \
    "$messages" "$app_session_root/testing/fixtures/messages-schema.sql"
}

# The business sends every new one-to-one conversation to the CRM.
sync_every_conversation() {
  mkdir -p "$home/.tidewick"
  chmod 700 "$home/.tidewick"
  printf '{"locationId":"demo-location","mode":"both","since":0}' >"$home/.tidewick/conversation-sync.json"
}

# trayer as the display's tray host.
start_tray_host() {
  trayer --edge top --align right --widthtype pixel --width 120 --height 24 --transparent false >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
}

# The app on this display, its output in the work folder's app.log; its id is
# `app_pid`. Each launch makes the app the handler of its links.
start_app() {
  QT_QPA_PLATFORM=xcb "$app" >"$work/app.log" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
  wait_for 100 test -f "$XDG_DATA_HOME/applications/com.corviworks.tidewick.desktop" || fail "the app did not start"
}

# Hands LINK to the running app.
open_link() {
  if ! wait_for 50 sh -c 'xdg-mime query default x-scheme-handler/tidewick | grep -q tidewick' ||
    ! xdg-open "$1" >/dev/null 2>&1; then
    # xdg-open hands the link to the app's desktop entry; without it, a second start does the same.
    "$app" --url "$1"
  fi
}

# Waits for the panel; its window is `panel`.
find_panel() {
  wait_for 100 xdotool search --onlyvisible --name '^Tidewick$' || fail "the panel did not open"
  panel=$(xdotool search --onlyvisible --name '^Tidewick$' | head -n 1)
  sleep 0.5
}

# Presses Pair: Return in the panel, whose code field has the focus.
press_pair() {
  xdotool windowfocus --sync "$panel" 2>/dev/null || true
  xdotool key --clearmodifiers Return
}

# The agent the app started, once there.
agent_pid() { pgrep -P "$app_pid" -f "^$build/Tidewick.app/Contents/MacOS/TidewickAgent" | head -n 1; }

# The app started on the demo service, paired through its link and settled:
# its agent has made its first pass.
start_paired_demo_app() {
  start_cloud_standin testing/demo-cloud.json
  make_messages_database
  sync_every_conversation
  start_tray_host
  start_app
  open_link "tidewick://pair?code=DEMO-2026&cloud=$cloud"
  find_panel
  press_pair
  wait_for 600 agent_pid || fail "no agent started after pairing"
  sleep 5 # the agent's first pass and the app settling after pairing
}
