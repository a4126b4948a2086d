#!/usr/bin/env bash
# Launch time of the menu-bar app, under Xvfb with a private D-Bus session:
# launch to the tray icon shown (trayer as tray host; the moment a visible
# window of class Tidewick exists, which is the status icon embedded in the
# tray, since with a tray the panel does not open at launch) and launch to the
# panel window shown without a tray host. Each over RUNS runs (default 10),
# each from a fresh home folder. Target: under 1 s at the median.
# Usage: bench/app_launch.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-10}"

if [ "${TIDEWICK_BENCH_SESSION:-}" != 1 ]; then
  preset=release
  if ! { cmake --preset release >/dev/null && cmake --build --preset release --target Tidewick TidewickAgent >/dev/null; }; then
    echo "the app does not build in the release preset; using bench" >&2
    preset=bench
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target Tidewick TidewickAgent >/dev/null
  fi
  echo "preset: $preset"
  export TIDEWICK_BENCH_SESSION=1 TIDEWICK_BENCH_APP="$PWD/build/$preset/Tidewick.app/Contents/MacOS/Tidewick"
  exec xvfb-run --auto-servernum --server-args="-screen 0 1280x800x24 -dpi 96" dbus-run-session -- "$0" "$@"
fi

app=$TIDEWICK_BENCH_APP
work=$(mktemp -d)
tray_pid=""
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -n "$tray_pid" ]; then kill "$tray_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p -m 0700 "$work/run"
export XDG_RUNTIME_DIR=$work/run
printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# Starts the app in a fresh home and prints the milliseconds until the command
# after it succeeds (at most 10 s), then quits the app.
time_launch() {
  local home
  home=$(mktemp -d "$work/home.XXXX")
  local start end
  start=$(date +%s%N)
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache \
    QT_QPA_PLATFORM=xcb "$app" >"$home.log" 2>&1 &
  app_pid=$!
  local shown=0
  for _ in $(seq 2000); do
    if "$@" >/dev/null 2>&1; then shown=1; break; fi
    sleep 0.005
  done
  end=$(date +%s%N)
  kill -INT "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  if [ "$shown" != 1 ]; then echo "never shown; the app's output:" >&2; cat "$home.log" >&2; return 1; fi
  echo $(((end - start) / 1000000))
}

summary() {
  local label=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v label="$label" '{ v[NR] = $1 } END {
    median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s: median %d ms, worst %d ms over %d runs (%s)\n", label, median, v[NR], NR,
           median < 1000 ? "within target, < 1 s" : "OVER TARGET of 1 s"
  }'
}

trayer --edge top --align right --widthtype pixel --width 120 --height 24 --transparent false >/dev/null 2>&1 &
tray_pid=$!
sleep 0.5
tray=()
for _ in $(seq "$runs"); do tray+=("$(time_launch xdotool search --onlyvisible --class Tidewick)"); done
kill "$tray_pid"
wait "$tray_pid" 2>/dev/null || true
tray_pid=""
sleep 0.5
panel=()
for _ in $(seq "$runs"); do panel+=("$(time_launch xdotool search --onlyvisible --name '^Tidewick$')"); done

summary "launch to tray icon (trayer)" "${tray[@]}"
summary "launch to panel (no tray)" "${panel[@]}"
