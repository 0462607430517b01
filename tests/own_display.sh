#!/bin/sh
# Runs a command on an X server of its own, so that a test under a display depends on nothing but
# itself: no other test's windows, pointer or focus, and no server that a loaded machine has not yet
# made ready. Xvfb picks a free display number and writes it to -displayfd once it accepts
# connections; the command starts only then, with DISPLAY set, and the server stops after it. The
# server dies with this script even when the script is killed (a test's time limit).
#
#   tests/own_display.sh command [argument...]
#
# Listing a GoogleTest program's tests needs no display and gets none.
set -eu

for argument in "$@"; do
  case "$argument" in --gtest_list_tests) exec "$@" ;; esac
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/own-display.XXXXXX")"
xvfb=""
stop() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# The file exists before the server opens it, so that the wait below can read it at once. Without
# -noreset the server starts over each time its last client leaves (a test that opens and closes
# the display to look for a window), and a program connecting in that moment is refused.
: >"$scratch/display"
setpriv --pdeathsig KILL Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$scratch/display" >"$scratch/log" 2>&1 &
xvfb=$!

# The number arrives as one line; a server that ends first has failed. A loaded machine may take a
# while, but not a minute.
waited=0
while [ "$(wc -l <"$scratch/display")" -lt 1 ]; do
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "own_display.sh: Xvfb ended before it was ready:" >&2
    cat "$scratch/log" >&2
    exit 1
  fi
  if [ "$waited" -ge 1200 ]; then
    echo "own_display.sh: Xvfb was not ready after 60 s" >&2
    exit 1
  fi
  sleep 0.05
  waited=$((waited + 1))
done
number="$(head -n 1 "$scratch/display")"
case "$number" in
  '' | *[!0-9]*)
    echo "own_display.sh: Xvfb named no display: '$number'" >&2
    exit 1
    ;;
esac
DISPLAY=":$number"
export DISPLAY

status=0
"$@" || status=$?
# A failed test says whether its server was still there, and what the server said.
if [ "$status" -ne 0 ]; then
  if kill -0 "$xvfb" 2>/dev/null; then
    echo "own_display.sh: the test failed on $DISPLAY, whose Xvfb still runs" >&2
  else
    echo "own_display.sh: the test failed on $DISPLAY, whose Xvfb had ended" >&2
  fi
  if [ -s "$scratch/log" ]; then
    echo "own_display.sh: Xvfb said:" >&2
    tail -n 20 "$scratch/log" >&2
  fi
fi
exit "$status"
