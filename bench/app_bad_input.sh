#!/usr/bin/env bash
# The real app (Tidewick under Xvfb, in throw-away homes, paired with the
# cloud stand-in) meeting bad input as a user would, with a stand-in agent in
# its bundle that logs every run's start and end:
#  1. `review list` printing without end, on the `bench` build: the app's peak
#     resident memory (VmHWM) stays under 200 MB and the run is ended (its
#     process gone). The figure comes from the unsanitized build because
#     AddressSanitizer's quarantine keeps freed memory from being reused: the
#     flood's freed read buffers pile up in the `test` build (a peak of 274 MB
#     there against 84 MB in `bench` for the same flood), which says nothing
#     of the app's own footprint;
#  2. `review list` never answering: ten review links start one run, which
#     ends at the 60 s read limit; the review window's text before and after
#     is left to the eye, in screenshots in build/test/bad-input/;
#  3. a hundred links in a row: at most one account refresh in flight (the
#     stand-in answers each after 5 s) and at most one `transcription status`
#     run (each takes 3 s);
#  4. a preferences file holding a value nested 70 arrays deep: the user's
#     choices survive a start and the damaged file is kept beside the new one;
#  5. agent.json and the preferences file as links to files outside the home:
#     after a start and a pairing both targets are byte for byte unchanged.
# Checks 2 to 5 run on the `test` build (sanitizers on). Prints one line per
# check with its figure and PASS or FAIL; exit status 1 when any check fails.
# Takes about two and a half minutes once both builds are up to date (check
# 2 waits out the read limit).
# Usage: bench/app_bad_input.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
shots=$root/build/test/bad-input
source "$root/scripts/lib/app_session.sh"

if [ "${TIDEWICK_BENCH_SESSION:-}" != 1 ]; then
  for preset in bench test; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j 4 --target Tidewick TidewickAgent tidewick-cloud-standin \
      tidewick-sendhelm-standin tidewick-screenshot >/dev/null
  done
  mkdir -p "$shots"
  export TIDEWICK_BENCH_SESSION=1
  # Each part on a display and a Secret Service of its own: a keychain
  # holding one part's token would leave the next paired at start.
  status=0
  for part in flood bad-replies outside-links; do
    (exec_in_xvfb_session "$0" "$part") || status=1
  done
  exit "$status"
fi

part=$1
# The memory figure is the unsanitized app's (see the head of this file).
if [ "$part" = flood ]; then build=$root/build/bench; else build=$root/build/test; fi
begin_work --wait
fail() {
  echo "app_bad_input: $*" >&2
  tail -n 40 "$work/app.log" >&2 || true
  exit 1
}
failures=0
# report OK LINE: the check's line, PASS when OK is 1.
report() {
  if [ "$1" = 1 ]; then echo "PASS  $2"; else echo "FAIL  $2"; failures=$((failures + 1)); fi
}
# is AWK-CONDITION: 1 when it holds, else 0.
is() { awk "BEGIN { print ($1) ? 1 : 0 }"; }

# The app's bundle with its own program (hard links to the build's files)
# and a stand-in agent that logs "TIME start|end PID ARGS" to runs.log.
# `review list` does what list-mode says: flood, silent, or answer.
bundle=$work/Tidewick.app
cp -al "$build/Tidewick.app" "$bundle" 2>/dev/null || cp -a "$build/Tidewick.app" "$bundle"
rm "$bundle/Contents/MacOS/TidewickAgent"
runs=$work/runs.log
: >"$runs"
echo answer >"$work/list-mode"
cat >"$bundle/Contents/MacOS/TidewickAgent" <<AGENT
#!/bin/sh
echo "\$(date +%s.%N) start \$\$ \$*" >>"$runs"
case "\$*" in
  run)
    while kill -0 "\$TIDEWICK_AGENT_PARENT_PID" 2>/dev/null; do sleep 1; done ;;
  "review count "*)
    echo '{"count":0,"unreadable_count":0,"receipt_report_errors":0,"events":[]}' ;;
  "review list")
    case \$(cat "$work/list-mode") in
      flood) exec cat /dev/zero ;;
      silent) exec sleep 600 ;;
    esac
    echo '{"conversations":[],"history_enabled":true,"pending_count":0}' ;;
  "transcription status")
    sleep 3
    echo '{"enabled":false,"language":"en","downloadBytes":1048576}' ;;
  "diagnostics upload")
    echo '{"ok":true,"uploaded":0}' ;;
  *)
    exit 1 ;;
esac
echo "\$(date +%s.%N) end \$\$ \$*" >>"$runs"
AGENT
chmod 755 "$bundle/Contents/MacOS/TidewickAgent"
app=$bundle/Contents/MacOS/Tidewick

# A later start of the app handing LINK over; its output joins starts.log.
hand_over() { QT_QPA_PLATFORM=xcb "$app" --url "$1" >>"$work/starts.log" 2>&1; }
agent_started() { grep -q " start [0-9]* run\$" "$runs"; }
# The cloud stand-in with the routes the app calls, /me answering after ME_DELAY_MS.
start_cloud() {
  cat >"$work/cloud.json" <<JSON
{
  "POST /v1/devices/pair": {"status": 200, "body": {"ok": true, "token": "bad-input-token", "location_id": "bad-input-location"}},
  "GET /v1/devices/me": {"status": 200, "delay_ms": $1,
                         "body": {"ok": true, "online": true, "location_id": "bad-input-location", "account_name": "Bad Input Office"}},
  "POST /v1/devices/diagnostics": {"status": 200, "body": {"ok": true}}
}
JSON
  start_cloud_standin "$work/cloud.json"
}
pair() {
  open_link "tidewick://pair?code=BAD-2026&cloud=$cloud"
  find_panel
  press_pair
  wait_for 600 agent_started || fail "no agent started after pairing"
}
shot() { ASAN_OPTIONS=detect_leaks=0 "$build/app/tests/tidewick-screenshot" "$shots/$1" && echo "      screenshot: $shots/$1"; }
kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$app_pid/status"; }
# The pid of the first run of ARGS started after line MARK of runs.log.
run_after() { tail -n +"$(($1 + 1))" "$runs" | awk -v args="$2" '$2 == "start" && substr($0, index($0, $4)) == args { print $3; exit }'; }
# The first `review list` run after line `mark`.
list_run() { run_after "$mark" "review list"; }
started_at() { awk -v pid="$1" '$2 == "start" && $3 == pid { print $1; exit }' "$runs"; }
gone() { [ ! -e "/proc/$1" ]; }
# The most runs of ARGS in flight at once among those started after line MARK
# (a run with no end counts as in flight to the last).
most_at_once() {
  tail -n +"$(($1 + 1))" "$runs" | awk -v args="$2" 'substr($0, index($0, $4)) == args {
    if ($2 == "start") { print $1, 1; open[$3] = 1 } else if ($3 in open) { print $1, -1; delete open[$3] } }
    END { for (pid in open) print 9e18, -1 }' | sort -k1,1g -k2,2n | awk '{ n += $2; if (n > most) most = n } END { print most + 0 }'
}
starts_of() { tail -n +"$(($1 + 1))" "$runs" | awk -v args="$2" '$2 == "start" && substr($0, index($0, $4)) == args' | wc -l; }

plist_head='<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>installsTidewickUpdatesAutomatically</key>
	<false/>
	<key>keepAwake</key>
	<false/>'
# The two choices as the file at PATH holds them, "missing" for none.
choices() {
  /usr/bin/python3 - "$1" <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    values = plistlib.load(f)
print(" ".join("%s=%s" % (key, values.get(key, "missing"))
               for key in ("installsTidewickUpdatesAutomatically", "keepAwake")))
PY
}
kept_choices="installsTidewickUpdatesAutomatically=False keepAwake=False"

if [ "$part" = flood ]; then
  use_work_home
  make_messages_database
  start_cloud 0
  start_app
  pair
  sleep 2  # the first pass after pairing

  # ---- 1. `review list` printing without end.
  echo flood >"$work/list-mode"
  mark=$(wc -l <"$runs")
  hwm_before=$(kb VmHWM)
  hand_over tidewick://review || fail "the review link was not handed over"
  wait_for 100 list_run || fail "the review link started no review list"
  flood=$(list_run)
  wait_for 900 gone "$flood" || true
  ended=$(date +%s.%N)
  sleep 1
  hwm=$(kb VmHWM)
  report "$(is "$hwm < 200 * 1024")" \
    "1. review list printing without end: app peak resident (VmHWM, bench build) $((hwm / 1024)) MB, $((hwm_before / 1024)) MB before the link (target: < 200 MB)"
  report "$(gone "$flood" && echo 1)" \
    "1. review list printing without end: run $(gone "$flood" && echo ended || echo "STILL RUNNING") $(awk -v a="$(started_at "$flood")" -v b="$ended" 'BEGIN { printf "%.1f", b - a }') s after its start, process gone: $(gone "$flood" && echo yes || echo no) (target: ended, gone)"
  shot review-after-flood.png
fi

if [ "$part" = bad-replies ]; then
  use_work_home
  preferences=$XDG_CONFIG_HOME/com.corviworks.tidewick.plist
  make_messages_database
  start_cloud 5000
  # The cloud stand-in's log with the time each line came.
  mkfifo "$work/cloud.fifo"
  while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done <"$work/cloud.fifo" >"$work/cloud.timed" &
  pids+=($!)
  tail -n +1 -F "$work/cloud.log" >"$work/cloud.fifo" 2>/dev/null &
  pids+=($!)

  # ---- 4. A value nested 70 arrays deep beside the user's choices.
  mkdir -p "$(dirname "$preferences")"
  {
    echo "$plist_head"
    printf '\t<key>nested</key>\n\t'
    for _ in $(seq 70); do printf '<array>'; done
    printf '<string>deep</string>'
    for _ in $(seq 70); do printf '</array>'; done
    printf '\n</dict>\n</plist>\n'
  } >"$preferences"
  cp "$preferences" "$work/preferences.before"
  start_app
  damaged() { compgen -G "$preferences.damaged-*" >/dev/null; }
  wait_for 100 damaged || true
  sleep 1
  aside=$(compgen -G "$preferences.damaged-*" | head -n 1 || true)
  now=$(choices "$preferences" 2>&1 || true)
  same=0
  if [ -n "$aside" ] && cmp -s "$aside" "$work/preferences.before"; then same=1; fi
  report "$([ "$now" = "$kept_choices" ] && [ "$same" = 1 ] && echo 1)" \
    "4. preferences with a value 70 arrays deep: after a start $now; damaged file kept: ${aside:+$(basename "$aside")}$([ "$same" = 1 ] && echo " (byte for byte the old file)") (target: both choices False, the old file beside)"

  pair
  sleep 2  # the first pass after pairing

  # ---- 2. `review list` never answering.
  echo silent >"$work/list-mode"
  mark=$(wc -l <"$runs")
  handed=0
  for _ in $(seq 10); do hand_over tidewick://review && handed=$((handed + 1)); done
  wait_for 50 list_run || fail "the review links started no review list"
  silent=$(list_run)
  sleep 1
  lists=$(starts_of "$mark" "review list")
  report "$(is "$lists <= 1 && $handed == 10")" \
    "2. ten review links in a row ($handed handed over): $lists review list run(s) started (target: at most 1)"
  shot review-silent-loading.png
  wait_for 900 gone "$silent" || true
  ended=$(date +%s.%N)
  lasted=$(awk -v a="$(started_at "$silent")" -v b="$ended" 'BEGIN { printf "%.1f", b - a }')
  sleep 2
  report "$(is "$lasted >= 59.5 && $lasted <= 65")" \
    "2. review list never answering: run ended after $lasted s, process gone: $(gone "$silent" && echo yes || echo no) (target: 60 s read limit; the window's text in the screenshot)"
  shot review-silent-failed.png

  # ---- 3. A hundred links in a row.
  echo answer >"$work/list-mode"
  mark=$(wc -l <"$runs")
  from=$EPOCHREALTIME
  handed=0
  for n in $(seq 100); do
    if [ $((n % 2)) = 1 ]; then link=tidewick://review; else link="tidewick://pair?code=LINK-$n"; fi
    hand_over "$link" && handed=$((handed + 1))
  done
  took=$(awk -v a="$from" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
  sleep 6  # the reads still out finish
  until=$EPOCHREALTIME
  # Each account request is out from its arrival at the stand-in until the
  # reply 5 s later.
  read -r refreshes refreshes_at_once < <(awk -v from="$from" -v until="$until" \
    '$1 >= from && $1 <= until && / GET \/v1\/devices\/me / { printf "%.6f 1\n%.6f -1\n", $1, $1 + 5 }' "$work/cloud.timed" |
    sort -k1,1g -k2,2n | awk '$2 == 1 { count++ } { n += $2; if (n > most) most = n } END { print count + 0, most + 0 }')
  statuses=$(starts_of "$mark" "transcription status")
  statuses_at_once=$(most_at_once "$mark" "transcription status")
  report "$(is "$refreshes_at_once <= 1 && $refreshes > 0 && $handed == 100")" \
    "3. a hundred links in ${took} s ($handed handed over): $refreshes account refreshes, at most $refreshes_at_once in flight (target: at most 1)"
  report "$(is "$statuses_at_once <= 1 && $statuses > 0")" \
    "3. a hundred links: $statuses transcription status runs, at most $statuses_at_once in flight (target: at most 1)"
fi

if [ "$part" = outside-links ]; then
  use_work_home
  preferences=$XDG_CONFIG_HOME/com.corviworks.tidewick.plist
  make_messages_database
  start_cloud 0
  # ---- 5. agent.json and the preferences as links to files outside the home.
  outside=$work/outside
  mkdir -p "$outside" "$home/.tidewick" "$(dirname "$preferences")"
  chmod 700 "$home/.tidewick"
  printf '{\n  "cloudBase": "https://crm.example.com",\n  "note": "kept with my dotfiles"\n}\n' >"$outside/agent.json"
  printf '%s\n</dict>\n</plist>\n' "$plist_head" >"$outside/preferences.plist"
  cp -a "$outside" "$work/outside.before"
  ln -s "$outside/agent.json" "$home/.tidewick/agent.json"
  ln -s "$outside/preferences.plist" "$preferences"
  start_app
  pair
  token_written() { [ ! -L "$home/.tidewick/agent.json" ] && grep -q bad-input-token "$home/.tidewick/agent.json"; }
  wait_for 100 token_written || true
  kill -INT "$app_pid"
  wait "$app_pid" || true
  for name in agent.json preferences.plist; do
    case $name in
      agent.json) place=$home/.tidewick/agent.json ;;
      *) place=$preferences ;;
    esac
    unchanged=0
    if cmp -s "$outside/$name" "$work/outside.before/$name"; then unchanged=1; fi
    if [ -L "$place" ]; then now="still a link"; else now="a file of $(stat -c %s "$place") bytes"; fi
    report "$unchanged" \
      "5. $name linked outside the home: target $([ "$unchanged" = 1 ] && echo "byte for byte unchanged" || echo CHANGED) ($(stat -c %s "$outside/$name") bytes); in the home now $now (target: target unchanged)"
  done
  echo "      home's preferences after the start: $(choices "$preferences" 2>&1)"
fi

[ "$failures" = 0 ]
