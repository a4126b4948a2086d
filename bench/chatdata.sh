#!/usr/bin/env bash
# Times TidewickChatData on a generated Messages database against its targets
# and against the sqlite3 shell. Usage: bench/chatdata.sh [MESSAGES [HANDLES]]
set -euo pipefail
cd "$(dirname "$0")/.."
messages="${1:-1000000}"
handles="${2:-4000}"
command -v sqlite3 >/dev/null || { echo "the sqlite3 shell is needed (scripts/setup.sh installs it)" >&2; exit 1; }
cmake --preset bench >/dev/null
cmake --build --preset bench --target TidewickChatData chatdata_bench
data="build/bench/data"
db="$data/chat-$messages-$handles.db"
mkdir -p "$data"
if [ ! -f "$db" ]; then
  python3 testing/tools/mkchatdb.py "$db" "$messages" "$handles"
fi
build/bench/bench/chatdata_bench build/bench/Tidewick.app/Contents/MacOS/TidewickChatData "$db" sqlite3
