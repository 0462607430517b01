#!/bin/bash
# Tool-call round trips per second and p50/p99 latency of the agent access server, side by side in
# one run with a reference server made with the MCP SDK's own server classes; both get the same CPU
# allotment (CPUS, default two cores), the load generator runs on other cores (LOAD_CPUS).
#
#   bench/mcp/run.sh [BUILD_DIR]          SECONDS=10 CPUS=0,1 LOAD_CPUS=2-5
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
bin=$build/bin
seconds=${SECONDS_PER_RUN:-10}
cpus=${CPUS:-0,1}
load_cpus=${LOAD_CPUS:-2-5}

work=$(mktemp -d)
cleanup() {
  [[ -n ${ours_in:-} ]] && exec {ours_in}>&-
  [[ -n ${ours:-} ]] && wait "$ours" 2>/dev/null || true
  [[ -n ${ref:-} ]] && kill "$ref" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

identifier=$(sed -n 's/.*identifier = "\(.*\)";/\1/p' "$build/generated/common/build_settings.hpp")
mkdir -p "$work/data/$identifier/mcp" "$work/home" "$work/config"
printf '{"enabled":true,"ever_enabled":true,"mode":"read_only"}' > "$work/data/$identifier/mcp/settings.json"

# Ours: the desktop program's agent access server, hosted headless, audit log and all.
exec {ours_in}> >(HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config \
  taskset -c "$cpus" "$bin/velquin_mcp_test_server")
ours=$!
endpoint=$work/data/$identifier/mcp/endpoint.json
for _ in $(seq 100); do [[ -s $endpoint ]] && break; sleep 0.05; done
ours_url=$(sed -n 's/.*"url": "\(.*\)".*/\1/p' "$endpoint")
ours_token=$(sed -n 's/.*"token": "\(.*\)".*/\1/p' "$endpoint")

# The reference, on the same cores.
taskset -c "$cpus" node "$here/reference_server.mjs" > "$work/ref.port" &
ref=$!
for _ in $(seq 100); do [[ -s $work/ref.port ]] && break; sleep 0.05; done
ref_url=http://127.0.0.1:$(head -1 "$work/ref.port")/mcp

echo "servers on cores $cpus, load generator on cores $load_cpus, $seconds s per run"
echo "audit log of ours: $work/data/$identifier/mcp/audit.jsonl"
printf '%-10s %-12s %14s %10s %10s\n' server connections calls/s p50_ms p99_ms
declare -A rps
for connections in 1 16; do
  for server in ours reference; do
    if [[ $server == ours ]]; then url=$ours_url token=$ours_token; else url=$ref_url token=none; fi
    line=$(taskset -c "$load_cpus" "$bin/mcp_bench_load" "$url" "$token" "$connections" "$seconds")
    read -r calls p50 p99 < <(node -e 'const r=JSON.parse(process.argv[1]);console.log(r.calls_per_second.toFixed(0),r.p50_ms.toFixed(3),r.p99_ms.toFixed(3))' "$line")
    rps[$server$connections]=$calls
    printf '%-10s %-12s %14s %10s %10s\n' "$server" "$connections" "$calls" "$p50" "$p99"
  done
  echo "ratio at $connections connection(s): $(node -e "console.log((${rps[ours$connections]}/${rps[reference$connections]}).toFixed(2))")x"
done
echo "audit lines written by ours: $(cat "$work/data/$identifier"/mcp/audit*.jsonl | wc -l) (audit.jsonl and its rotations)"
