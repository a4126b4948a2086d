#!/usr/bin/env bash
# Formats every C++ file of the tree (new files too) in the style of .clang-format (Debian's
# clang-format, installed by scripts/setup.sh). With --check it changes
# nothing and fails, naming each place, when a file is not so formatted.
# Usage: scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") mode=(-i) ;;
  --check) mode=(--dry-run -Werror) ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c' '*.cc' | xargs -0 -r -n 50 clang-format --style=file "${mode[@]}"
