#!/bin/bash
# Tool-call round trips per second and p50/p99 latency of the agent access server, side by side in
# one run with a reference server made with the MCP SDK's own server classes; both get the same CPU
# allotment (CPUS, default two cores), the load generator runs on other cores (LOAD_CPUS). Beside
# the rate, each side's calls per CPU-second it used: the reference runs on one thread, so the
# rate alone would also count our use of the second core.
#
#   bench/mcp/run.sh [BUILD_DIR]          SECONDS_PER_RUN=10 CPUS=0,1 LOAD_CPUS=2-5
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
bin=$build/bin
seconds=${SECONDS_PER_RUN:-10}
cpus=${CPUS:-0,1}
load_cpus=${LOAD_CPUS:-2-5}

work=$(mktemp -d)
ours="" ref="" ours_in="" keeper=""
# The test server serves until its standard input ends; the reference until it is stopped. Every
# other program is started with that input's write end closed, so that closing it here is the end.
cleanup() {
  if [[ -n $keeper ]]; then kill "$keeper" 2>/dev/null; wait "$keeper" 2>/dev/null || true; fi
  if [[ -n $ref ]]; then kill "$ref" 2>/dev/null; wait "$ref" 2>/dev/null || true; fi
  [[ -n $ours_in ]] && exec {ours_in}>&-
  if [[ -n $ours ]]; then
    for _ in $(seq 100); do kill -0 "$ours" 2>/dev/null || break; sleep 0.1; done
    kill "$ours" 2>/dev/null || true
    wait "$ours" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

identifier=$(sed -n 's/.*identifier = "\(.*\)";/\1/p' "$build/generated/common/build_settings.hpp")
mkdir -p "$work/data/$identifier/mcp" "$work/home" "$work/config"
printf '{"enabled":true,"ever_enabled":true,"mode":"read_only"}' > "$work/data/$identifier/mcp/settings.json"

# Ours: the desktop program's agent access server, hosted headless, audit log and all.
mkfifo "$work/ours.in"
HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config \
  taskset -c "$cpus" "$bin/velquin_mcp_test_server" < "$work/ours.in" &
ours=$!
exec {ours_in}>"$work/ours.in"
endpoint=$work/data/$identifier/mcp/endpoint.json
for _ in $(seq 100); do [[ -s $endpoint ]] && break; sleep 0.05; done
ours_url=$(sed -n 's/.*"url": "\(.*\)".*/\1/p' "$endpoint")
ours_token=$(sed -n 's/.*"token": "\(.*\)".*/\1/p' "$endpoint")

# Every generation of the audit log is kept by a hard link of its own, taken before the rotation
# can delete it, so that every line written can be counted at the end.
audit_dir=$work/data/$identifier/mcp
mkdir -p "$work/kept"
keep_audit() {
  local f
  for f in "$audit_dir"/audit*.jsonl; do
    [[ -e $f ]] && ln -f "$f" "$work/kept/$(stat -c %i "$f" 2>/dev/null || echo gone)" 2>/dev/null
  done
  return 0
}
(while :; do keep_audit; sleep 0.2; done) {ours_in}>&- &
keeper=$!

# The reference, on the same cores.
taskset -c "$cpus" node "$here/reference_server.mjs" > "$work/ref.port" {ours_in}>&- &
ref=$!
for _ in $(seq 100); do [[ -s $work/ref.port ]] && break; sleep 0.05; done
ref_url=http://127.0.0.1:$(head -1 "$work/ref.port")/mcp

# CPU time (user and system, all threads) of a process so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

echo "servers on cores $cpus, load generator on cores $load_cpus, $seconds s per run"
printf '%-10s %-12s %10s %10s %10s %14s\n' server connections calls/s p50_ms p99_ms calls/cpu-s
declare -A rps per_cpu
ours_calls=0
for connections in 1 16; do
  for server in ours reference; do
    if [[ $server == ours ]]; then url=$ours_url token=$ours_token pid=$ours; else url=$ref_url token=none pid=$ref; fi
    before=$(cpu_ticks "$pid")
    line=$(taskset -c "$load_cpus" "$bin/mcp_bench_load" "$url" "$token" "$connections" "$seconds" {ours_in}>&-)
    after=$(cpu_ticks "$pid")
    read -r calls p50 p99 efficiency all_calls < <(node -e '
      const r = JSON.parse(process.argv[1]);
      const cpu = (Number(process.argv[3]) - Number(process.argv[2])) / Number(process.argv[4]);
      console.log(r.calls_per_second.toFixed(0), r.p50_ms.toFixed(3), r.p99_ms.toFixed(3), (r.all_calls / cpu).toFixed(0),
                  r.all_calls);
    ' "$line" "$before" "$after" "$ticks_per_second" {ours_in}>&-)
    rps[$server$connections]=$calls
    per_cpu[$server$connections]=$efficiency
    [[ $server == ours ]] && ours_calls=$((ours_calls + all_calls))
    printf '%-10s %-12s %10s %10s %10s %14s\n' "$server" "$connections" "$calls" "$p50" "$p99" "$efficiency"
  done
  echo "ratio at $connections connection(s): $(awk -v a="${rps[ours$connections]}" -v b="${rps[reference$connections]}" 'BEGIN { printf "%.2f", a / b }')x calls/s," \
    "$(awk -v a="${per_cpu[ours$connections]}" -v b="${per_cpu[reference$connections]}" 'BEGIN { printf "%.2f", a / b }')x calls per CPU-second"
done
kill "$keeper" 2>/dev/null
wait "$keeper" 2>/dev/null || true
keeper=""
keep_audit
rm -f "$work/kept/gone"
node -e '
  const fs = require("fs");
  let lines = 0, torn = 0;
  for (const f of fs.readdirSync(process.argv[1])) {
    for (const line of fs.readFileSync(process.argv[1] + "/" + f, "utf8").split("\n")) {
      if (line === "") continue;
      try { JSON.parse(line); lines++; } catch { torn++; }
    }
  }
  console.log(`audit lines written by ours: ${lines} whole, ${torn} torn, for ${process.argv[2]} calls`);
' "$work/kept" "$ours_calls" {ours_in}>&-
