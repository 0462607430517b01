#!/bin/bash
# The desktop program's memory at start and after 2,000 MCP sessions and 100,000 tool calls, under
# an X server of its own (the program's windows are open as a user has them).
#
#   bench/agent_memory/run.sh [BUILD_DIR]          SESSIONS=2000 CALLS=100000 CONNECTIONS=16
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
bin=$build/bin

xvfb=""
cleanup() { [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null || true; }
trap cleanup EXIT
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
read -r display_number <"$fifo"
rm -f "$fifo"

DISPLAY=":$display_number" "$bin/agent_memory_bench" "$bin/velquin_uploader" \
  "${SESSIONS:-2000}" "${CALLS:-100000}" "${CONNECTIONS:-16}"
