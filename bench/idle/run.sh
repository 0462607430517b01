#!/bin/bash
# The whole program at rest, in three cases, each on an X server of its own: on its first screen
# with agent access off; on its first screen with agent access on and no client; and with the agent
# window open beside it (agent access on). After a warm-up, the CPU time that each of its processes
# (the program, its web views' processes, any program they start) uses over a minute is read from
# /proc, and printed beside the budget of 1 % of one core for all of them together; under each
# process, the threads that used any, by name, show what wakes it. The X server's share over the
# same minute is printed beside it: drawing is done there, and is not in the budget.
#
#   bench/idle/run.sh [BUILD_DIR]          IDLE_SECONDS=60 WARM_UP_SECONDS=15
#                                          IDLE_CASES="main agent-on agent-window"
#
# On a shared machine, pin it (the X server included) to cores: taskset -c 6,7 bench/idle/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
seconds=${IDLE_SECONDS:-60}
warm_up=${WARM_UP_SECONDS:-15}
cases=${IDLE_CASES:-main agent-on agent-window}
budget=1.0

# Each case runs on an X server of its own.
if [[ -z ${IDLE_BENCH_CASE:-} ]]; then
  status=0
  for c in $cases; do
    IDLE_BENCH_CASE=$c "$here/../../tests/own_display.sh" "$0" "$build" || status=1
  done
  exit "$status"
fi
case $IDLE_BENCH_CASE in
  main) what="on its first screen, agent access off" ;;
  agent-on) what="on its first screen, agent access on, no client" ;;
  agent-window) what="with the agent window open, agent access on" ;;
  *) echo "unknown case $IDLE_BENCH_CASE: main, agent-on or agent-window" >&2; exit 2 ;;
esac
# own_display.sh started this script and the X server.
xserver=$(pgrep -P "$PPID" -x Xvfb || true)

work=$(mktemp -d)
app=""
cleanup() {
  if [[ -n $app ]]; then
    kill "$app" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/data" "$work/config"
if [[ $IDLE_BENCH_CASE != main ]]; then
  mkdir -p "$work/data/io.velquin.tessarasync/mcp"
  printf '{\n  "enabled": true,\n  "ever_enabled": true,\n  "mode": "read_only"\n}' \
    >"$work/data/io.velquin.tessarasync/mcp/settings.json"
fi
HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory LANG=C.UTF-8 "$build/bin/velquin_uploader" >"$work/app.log" 2>&1 &
app=$!
wait_for() {
  local _
  for _ in $(seq 600); do
    eval "$1" && return 0
    kill -0 "$app" 2>/dev/null || { echo "the program ended:"; tail -5 "$work/app.log"; exit 1; }
    sleep 0.1
  done
  echo "$2 did not happen within a minute"
  exit 1
}
wait_for "xdotool search --name '^Velquin Tessara Uploader\$' >/dev/null 2>&1" "the main window"
if [[ $IDLE_BENCH_CASE == agent-window ]]; then
  # The agent chip in the main view's header opens the agent window, once the page is there to
  # take the click: clicked until the window shows.
  main=$(xdotool search --name '^Velquin Tessara Uploader$' | head -1)
  agent_window_open() { xdotool search --onlyvisible --name '^Agent access \(BETA\) ' >/dev/null 2>&1; }
  for _ in $(seq 30); do
    agent_window_open && break
    xdotool mousemove --window "$main" 450 55 click 1
    for _ in $(seq 20); do agent_window_open && break; sleep 0.1; done
  done
  agent_window_open || { echo "the agent window did not open"; exit 1; }
fi
sleep "$warm_up"

# The program and every process below it.
tree() {
  local pids=("$1") next=("$1") p
  while ((${#next[@]})); do
    local found=()
    for p in "${next[@]}"; do
      for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do found+=("$c"); done
    done
    pids+=("${found[@]}")
    next=("${found[@]}")
  done
  echo "${pids[@]}"
}
# pid, name and CPU ticks used so far (user and system), one line per process; for the program
# itself also the ticks of children it has already reaped.
snapshot() {
  local p
  for p in $(tree "$app"); do
    awk -v pid="$p" '{ sub(/^[0-9]+ \(/, ""); name = $0; sub(/\).*/, "", name); sub(/^.*\) /, "");
                       print pid, name, $12 + $13, $14 + $15 }' "/proc/$p/stat" 2>/dev/null || true
  done
}
# What wakes each process: the CPU ticks of each of its threads, by the thread's name.
thread_snapshot() {
  local p t
  for p in $(tree "$app"); do
    for t in /proc/"$p"/task/*; do
      awk -v pid="$p" -v tid="${t##*/}" '{ sub(/^.*\) /, ""); print pid ":" tid, $12 + $13 }' "$t/stat" 2>/dev/null || true
    done
  done
}
thread_name() { tr ' ' _ <"/proc/${1%%:*}/task/${1##*:}/comm" 2>/dev/null || echo gone; }
xticks() { [[ -n $xserver ]] && awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$xserver/stat" 2>/dev/null || echo 0; }
before=$(snapshot)
threads_before=$(thread_snapshot)
x_before=$(xticks)
started=$(date +%s.%N)
sleep "$seconds"
after=$(snapshot)
threads_after=$(thread_snapshot)
x_after=$(xticks)
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
kill -0 "$app" 2>/dev/null || { echo "the program ended during the measurement:"; tail -5 "$work/app.log"; exit 1; }

ticks=$(getconf CLK_TCK)
# Threads that used at least one tick, with their ticks and names.
busy_threads() {
  awk 'NR == FNR { used[$1] = $2; next } { d = $2 - used[$1]; if (d > 0) print $1, d }' \
    <(echo "$threads_before") <(echo "$threads_after") |
    while read -r id d; do echo "$id $d $(thread_name "$id")"; done
}
echo "the program at rest $what, ${seconds} s after a ${warm_up} s warm-up (load: $(cut -d' ' -f1-3 /proc/loadavg))"
awk -v ticks="$ticks" -v elapsed="$elapsed" -v budget="$budget" -v app="$app" -v x="$((x_after - x_before))" '
  FILENAME == ARGV[1] { split($1, id, ":"); threads[id[1]] = threads[id[1]] sprintf("      thread %-15s %8s %8.2f %%\n", $3, id[2], 100 * $2 / ticks / elapsed); next }
  FILENAME == ARGV[2] { used[$1] = $3; reaped[$1] = $4; next }
  {
    d = $3 - ($1 in used ? used[$1] : 0)
    if ($1 == app) d += $4 - reaped[$1]
    pct = 100 * d / ticks / elapsed
    total += pct
    printf "  %-24s %8s %8.2f %% of a core\n", $2, $1, pct
    printf "%s", threads[$1]
  }
  END {
    printf "  %-24s %8s %8.2f %% of a core   budget %.1f %%, ratio %.2fx   X server beside it: %.2f %%\n",
      "all processes", "", total, budget, total / budget, 100 * x / ticks / elapsed
  }' <(busy_threads) <(echo "$before") <(echo "$after")
[[ -n $xserver ]] || echo "  (no X server of its own found: its share is not known)"
