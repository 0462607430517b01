#!/bin/bash
# The desktop program's start, from exec: to its main window mapped, to its first page drawn, and
# to the discovery file endpoint.json written (agent access on), each the median of several starts
# printed beside its goal. A test build marks the steps of its start on standard error when
# VELQUIN_STARTUP_TRACE is set; the times are those marks against the moment this script started
# the program, and the timeline of the median start (by first page drawn) is printed in full.
# Every start runs on an X server of its own, in a private home whose agent access is on; one start
# before the measured ones makes the web views' stored data, as a user's earlier runs would have.
#
#   bench/startup/run.sh [BUILD_DIR]          STARTUP_RUNS=5
#
# On a shared machine, pin it (the X server included) to cores: taskset -c 6,7 bench/startup/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${STARTUP_RUNS:-5}

if [[ -z ${STARTUP_BENCH_OWN_DISPLAY:-} ]]; then
  STARTUP_BENCH_OWN_DISPLAY=1 exec "$here/../../tests/own_display.sh" "$0" "$build"
fi

work=$(mktemp -d)
app=""
stop_app() {
  if [[ -n $app ]]; then
    kill "$app" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    app=""
  fi
}
cleanup() {
  stop_app
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/data/io.velquin.tessarasync/mcp" "$work/config" "$work/cache"
printf '{\n  "enabled": true,\n  "ever_enabled": true,\n  "mode": "read_only"\n}' \
  >"$work/data/io.velquin.tessarasync/mcp/settings.json"

# One start: its marks as "milliseconds-since-exec step" lines in $work/run-N. The program's output
# goes through one reader that writes it to the log and says "ready" once both last marks are in,
# or "ended" if the program ends first; the script sleeps in a read until then. Waiting costs the
# two cores nothing: a loop that looked at the log every few milliseconds would start programs of
# its own beside the one it times.
start_once() {
  local out=$1 log=$work/app.log line=""
  : >"$log"
  coproc reader {
    local drawn="" written="" said="" text
    while IFS= read -r text; do
      printf '%s\n' "$text" >>"$log"
      [[ $text =~ ^startup-trace\ [0-9.]+\ page\ drawn\ main$ ]] && drawn=1
      [[ $text =~ ^startup-trace\ [0-9.]+\ endpoint\ written$ ]] && written=1
      if [[ -n $drawn && -n $written && -z $said ]]; then
        echo ready
        said=1
      fi
    done
    [[ -n $said ]] || echo ended
  }
  # A background command does not see a coprocess's own descriptors: it gets a copy.
  local input own=${reader[1]} reader_pid=$reader_PID
  exec {input}>&"$own"
  local t0=${EPOCHREALTIME/,/.}
  HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
    WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory VELQUIN_STARTUP_TRACE=1 \
    "$build/bin/velquin_uploader" >&"$input" 2>&1 &
  app=$!
  # Only the program holds the reader's input now, so its end is the reader's end of input.
  exec {input}>&- {own}>&-
  read -r -t 30 -u "${reader[0]}" line || true
  case $line in
    ready) ;;
    ended)
      echo "the program ended during its start:" >&2
      tail -5 "$log" >&2
      exit 1
      ;;
    *)
      echo "the program did not finish its start within 30 s:" >&2
      tail -5 "$log" >&2
      exit 1
      ;;
  esac
  stop_app
  # The program's own children may hold its output a moment longer; the log has what is needed.
  kill "$reader_pid" 2>/dev/null || true
  wait "$reader_pid" 2>/dev/null || true
  awk -v t0="$t0" '$1 == "startup-trace" { step = $0; sub(/^startup-trace [0-9.]+ /, "", step);
                                           printf "%8.1f %s\n", 1000 * ($2 - t0), step }' "$log" >"$out"
}

# The first time a run reached a step, in ms.
at() { awk -v step="$2" '{ t = $1; $1 = ""; sub(/^ /, ""); if ($0 == step) { print t; exit } }' "$1"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

start_once "$work/warm-up"
for i in $(seq "$runs"); do
  start_once "$work/run-$i"
done

echo "start of the desktop program, ms from exec, median of $runs starts (load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf "  %-28s %8s %8s   %s\n" "" "median" "goal" "each start"
report() {
  local label=$1 step=$2 goal=$3 values
  values=$(for i in $(seq "$runs"); do at "$work/run-$i" "$step"; done)
  printf "  %-28s %8.0f %8s   %s\n" "$label" "$(echo "$values" | median)" "< $goal" "$(echo $values)"
}
report "main window mapped" "window mapped main" 500
report "first page drawn" "page drawn main" 1000
report "endpoint.json written" "endpoint written" 500

# The timeline of the start whose first page was drawn at the median.
middle=$(for i in $(seq "$runs"); do echo "$(at "$work/run-$i" "page drawn main") $i"; done | sort -n |
  awk -v n="$runs" 'NR == int((n + 1) / 2) { print $2 }')
echo
echo "timeline of the median start (ms from exec):"
sed 's/^/  /' "$work/run-$middle"
