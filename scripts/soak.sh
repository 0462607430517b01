#!/usr/bin/env bash
# The soak: builds the test build as scripts/test.sh does (only what the soak runs), then runs the
# real program for the given minutes (10 unless told) on an X server of its own, against the fake
# Tessara and the stand-in engine, with drops and tool calls, and ends it with SIGTERM. Prints its
# figures; exits 0 when it passed. Leaves nothing behind but screenshots in build/artifacts.
#
#   scripts/soak.sh [minutes]          VELQUIN_JOBS: compile jobs (default: every core)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${1:-10}"
build="${VELQUIN_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DVELQUIN_TESTING=ON -DVELQUIN_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --parallel "${VELQUIN_JOBS:-$(nproc)}" \
  --target velquin_uploader velquin_sync fake_tessara front_drag_source

export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
VELQUIN_BIN_DIR="$build/bin" VELQUIN_BUILD_DIR="$build" exec node "$root/tests/e2e/soak.mjs" "$minutes"
