#!/usr/bin/env bash
# The preferences file of the real app, paired (as scripts/demo.sh pairs it)
# and idle under Xvfb with trayer and a private D-Bus session. Over SECONDS
# (default 60) after pairing: how often the file is replaced (a rename onto
# its name, as every write is) and opened (every parse opens it), and the
# app's CPU seconds. Twice: from a healthy start, and from a damaged file
# (two arrays of 50,001 `true`, each readable alone, the whole past the
# reader's 100,000 elements, beside "keepAwake" false), where it also counts
# the `.damaged-*` files and looks at what the app wrote back.
# Targets: no replacement while idle (at most 1); one damaged file; the
# damaged start's CPU near the healthy one's.
# Usage: bench/app_preferences.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/bench
source "$root/scripts/lib/app_session.sh"

if [ "${TIDEWICK_BENCH_SESSION:-}" != 1 ]; then
  command -v inotifywait >/dev/null || { echo "app_preferences: needs inotifywait (inotify-tools)" >&2; exit 2; }
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target Tidewick TidewickAgent tidewick-cloud-standin tidewick-sendhelm-standin >/dev/null
  export TIDEWICK_BENCH_SESSION=1
  # Each start on a display and a Secret Service of its own.
  status=0
  for part in healthy damaged; do
    (exec_in_xvfb_session "$0" "$part" "${1:-60}") || status=1
  done
  exit "$status"
fi

part=$1
seconds=$2
app=$build/Tidewick.app/Contents/MacOS/Tidewick
begin_work --wait
fail() {
  echo "app_preferences: $*" >&2
  tail -n 40 "$work/app.log" >&2 || true
  exit 1
}

use_work_home
config=$XDG_CONFIG_HOME
file=$config/com.corviworks.tidewick.plist
mkdir -p "$config"
if [ "$part" = damaged ]; then
  /usr/bin/python3 - "$file" <<'PY'
import sys
array = lambda key: "<key>%s</key><array>%s</array>" % (key, "<true/>" * 50001)
with open(sys.argv[1], "w") as out:
    out.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
              '<key>keepAwake</key><false/>' + array("first") + array("second") + '</dict></plist>\n')
PY
fi
# Closes too: inotify merges an event into the same one just before it.
inotifywait -m -q -e moved_to,open,close --format '%e %f' "$config" >"$work/events.log" 2>/dev/null &
pids+=($!)
sleep 0.5

start_paired_demo_app

ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
count() { grep -c "^$1 com.corviworks.tidewick.plist\$" "$work/events.log" || true; }
damaged_files() { find "$config" -maxdepth 1 -name 'com.corviworks.tidewick.plist.damaged-*' | wc -l; }
start_ticks=$(ticks)
start_replaced=$(count MOVED_TO)
start_opened=$(count OPEN)
start_ns=$(date +%s%N)
sleep "$seconds"
kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
end_ticks=$(ticks)
end_ns=$(date +%s%N)
replaced=$(($(count MOVED_TO) - start_replaced))
opened=$(($(count OPEN) - start_opened))
hz=$(getconf CLK_TCK)
wall=$(awk -v ns=$((end_ns - start_ns)) 'BEGIN {printf "%.1f", ns / 1e9}')
cpu=$(awk -v t=$((end_ticks - start_ticks)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')
cpu_all=$(awk -v t="$end_ticks" -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')

verdict=PASS
echo "== $part start, paired, idle $wall s"
echo "preferences file replaced $replaced times, opened $opened times while idle (since start: replaced $(count MOVED_TO), opened $(count OPEN))"
if [ "$replaced" -gt 1 ]; then verdict=FAIL; fi
echo "app CPU: $cpu s in the $wall s (since start: $cpu_all s)"
if [ "$part" = damaged ]; then
  kept=$(damaged_files)
  echo "damaged files beside it: $kept ($(du -cb "$config"/com.corviworks.tidewick.plist.damaged-* | tail -n 1 | cut -f1) bytes)"
  if [ "$kept" -ne 1 ]; then verdict=FAIL; fi
  /usr/bin/python3 - "$file" <<'PY' || verdict=FAIL
import plistlib, re, sys
data = open(sys.argv[1], "rb").read()
elements = len(re.findall(rb"<[a-zA-Z]", data))  # every element has one start tag
values = plistlib.loads(data)
arrays = [key for key in ("first", "second") if key in values]
print("written back: %d bytes, %d elements, keepAwake %s, arrays kept %s"
      % (len(data), elements, values.get("keepAwake"), arrays))
sys.exit(0 if len(data) <= 1 << 20 and elements <= 100000 and values.get("keepAwake") is False else 1)
PY
fi
echo "$part: $verdict"
[ "$verdict" = PASS ]
