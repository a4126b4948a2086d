#!/usr/bin/env bash
# Renders the app's panel, paired-Mac menu, permissions window, default-sender
# row, sender, settings and review windows in each of their states, the tray
# icon's looks and the panel as the shell places it (with a tray host, trayer,
# and without) to PNG files,
# drawn by a real X server (Xvfb, Qt's xcb platform), so a reviewer sees what a
# user sees.
#
#   scripts/screens.sh [OUTPUT_FOLDER]     (default build/screens)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
output=${1:-build/screens}
cmake --preset test >/dev/null
cmake --build --preset test -j 3 --target tidewick-render-screens
mkdir -p "$output"
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
# Each view opens as a window of its own at the top left of a bare screen (no
# window manager, so no frames). Qt's and fontconfig's caches outlive the
# program on purpose: leak reports would only name them.
# trayer is the tray host of the shell's pictures; the views before them do
# not look for one.
XDG_RUNTIME_DIR=$runtime QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0 \
  xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -dpi 96" \
  sh -c 'trayer --edge top --align right --widthtype pixel --width 120 --height 24 --transparent false \
           >/dev/null 2>&1 & tray=$!; sleep 0.5
         build/test/app/tests/tidewick-render-screens "$1"; status=$?
         kill "$tray" 2>/dev/null; exit "$status"' sh "$output"
echo "Screens in $output"
