#!/bin/bash
# The whole program at rest: the desktop program on its first screen, nothing happening, on an X
# server of its own. After a warm-up, the CPU time that each of its processes (the program, its web
# views' processes, any program they start) uses over a minute is read from /proc, and printed
# beside the budget of 1 % of one core for all of them together; under each process, the threads
# that used any, by name, show what wakes it.
#
#   bench/idle/run.sh [BUILD_DIR]          IDLE_SECONDS=60 WARM_UP_SECONDS=15
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
seconds=${IDLE_SECONDS:-60}
warm_up=${WARM_UP_SECONDS:-15}
budget=1.0

# The whole measurement runs on an X server of its own.
if [[ -z ${IDLE_BENCH_OWN_DISPLAY:-} ]]; then
  IDLE_BENCH_OWN_DISPLAY=1 exec "$here/../../tests/own_display.sh" "$0" "$build"
fi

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
HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory "$build/bin/velquin_uploader" >"$work/app.log" 2>&1 &
app=$!
for _ in $(seq 300); do
  xdotool search --name '^Velquin Tessara Uploader$' >/dev/null 2>&1 && break
  sleep 0.1
done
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
before=$(snapshot)
threads_before=$(thread_snapshot)
started=$(date +%s.%N)
sleep "$seconds"
after=$(snapshot)
threads_after=$(thread_snapshot)
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
kill -0 "$app" 2>/dev/null || { echo "the program ended during the measurement:"; tail -5 "$work/app.log"; exit 1; }

ticks=$(getconf CLK_TCK)
# Threads that used at least one tick, with their ticks and names.
busy_threads() {
  awk 'NR == FNR { used[$1] = $2; next } { d = $2 - used[$1]; if (d > 0) print $1, d }' \
    <(echo "$threads_before") <(echo "$threads_after") |
    while read -r id d; do echo "$id $d $(thread_name "$id")"; done
}
echo "the program at rest on its first screen, ${seconds} s after a ${warm_up} s warm-up"
awk -v ticks="$ticks" -v elapsed="$elapsed" -v budget="$budget" -v app="$app" '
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
    printf "  %-24s %8s %8.2f %% of a core   budget %.1f %%, ratio %.2fx\n", "all processes", "", total, budget, total / budget
  }' <(busy_threads) <(echo "$before") <(echo "$after")
