#!/usr/bin/env bash
# Renders the app's panel, paired-Mac menu, permissions window, default-sender
# row and sender window in each of their states to PNG files, drawn by a real
# X server (Xvfb, Qt's xcb platform), so a reviewer sees what a user sees.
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
XDG_RUNTIME_DIR=$runtime QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0 \
  xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -dpi 96" \
  build/test/app/tests/tidewick-render-screens "$output"
echo "Screens in $output"
