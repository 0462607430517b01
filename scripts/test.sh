#!/usr/bin/env bash
# Installs, builds and runs every test: the C++ suites, the front end's, the end-to-end tests
# against the real programs under Xvfb, and the core suites again under ASan and UBSan.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"

jobs="$(nproc)"
"$root/scripts/build.sh" -DVELQUIN_TESTING=ON -DVELQUIN_BUILD_TESTS=ON

# One X server for the whole run, unless the caller brought one.
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] || [ -n "${CI:-}" ]; then
  fifo="$(mktemp -u)"; mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r display_number <"$fifo"; rm -f "$fifo"
  export DISPLAY=":$display_number"
fi
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export NO_AT_BRIDGE=1

# Sanitizer build of the suites that need no display.
asan="$root/build-asan"
cmake -S "$root" -B "$asan" -G Ninja -DVELQUIN_TESTING=ON -DVELQUIN_BUILD_FRONTEND=OFF \
  -DVELQUIN_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$asan" --parallel "$jobs"
status=0
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$asan" -L core --output-on-failure --parallel "$jobs" || status=1

# Every suite of the test build, the display-bound and end-to-end ones included.
ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs" || status=1
exit "$status"
