#!/usr/bin/env bash
# Reads a generated Messages database through the reader and compares with
# SQLite stepping the same statement. Usage: bench/messages_read.sh [MESSAGES [HANDLES]]
set -euo pipefail
cd "$(dirname "$0")/.."
messages="${1:-1000000}"
handles="${2:-4000}"
cmake --preset bench >/dev/null
cmake --build --preset bench --target messages_read_bench
data="build/bench/data"
db="$data/chat-$messages-$handles.db"
mkdir -p "$data"
if [ ! -f "$db" ] || [ ! -f "$db.truth.json" ]; then
  python3 testing/tools/mkchatdb.py "$db" "$messages" "$handles"
fi
build/bench/bench/messages_read_bench "$db" "$db.truth.json"
