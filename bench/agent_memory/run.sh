#!/bin/bash
# The desktop program's memory at start and after 2,000 MCP sessions and 100,000 tool calls, under
# an X server of its own (tests/own_display.sh; the program's windows are open as a user has them).
#
#   bench/agent_memory/run.sh [BUILD_DIR]          SESSIONS=2000 CALLS=100000 CONNECTIONS=16
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
bin=$build/bin

exec "$here/../../tests/own_display.sh" "$bin/agent_memory_bench" "$bin/velquin_uploader" \
  "${SESSIONS:-2000}" "${CALLS:-100000}" "${CONNECTIONS:-16}"
