#!/usr/bin/env bash
# Installs what they need, builds and runs the benchmarks, each printed beside its reference. They
# are never part of the tests: run them on a quiet machine. Pass names to run only some of them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELQUIN_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DVELQUIN_TESTING=ON -DVELQUIN_BUILD_TESTS=ON -DVELQUIN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release

benches=("$@")
if [ "${#benches[@]}" -eq 0 ]; then
  benches=(idle_supervisor_bench placement_bench seed_scan_bench bridge_latency mcp startup idle agent_memory)
fi
for name in "${benches[@]}"; do
  echo "== $name"
  if [ "$name" = mcp ]; then
    # The agent server against the MCP SDK's reference server, under one load generator.
    "$root/bench/mcp/run.sh" "$build"
  elif [ "$name" = startup ]; then
    # The desktop program's start, to its window, its first page and its discovery file.
    "$root/bench/startup/run.sh" "$build"
  elif [ "$name" = idle ]; then
    # The whole program at rest, in its three cases, under an X server of its own, against its CPU
    # budget.
    "$root/bench/idle/run.sh" "$build"
  elif [ "$name" = agent_memory ]; then
    # The desktop program's memory at start beside its memory after the agent load.
    "$root/bench/agent_memory/run.sh" "$build"
  else
    "$build/bin/$name"
  fi
done
