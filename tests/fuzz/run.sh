#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (configured with -DVELQUIN_FUZZ=ON and clang) for a bounded
# time, two at a time, each from its committed seed corpus; what it finds goes to a scratch corpus,
# never into the repository. Fails when any target crashes, leaks or breaks a property; the input
# that did it is kept under the artifact folder and must become a regression test.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGETS...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="${2:-40}"
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
work="${VELQUIN_FUZZ_WORK:-$build/fuzz-run}"
rm -rf "$work"
mkdir -p "$work/artifacts"

run_one() {
  local name="$1"
  mkdir -p "$work/$name"
  # -timeout: one input may take a second at most (the endpoint target's own deadline); slower is a hang.
  "$build/bin/${name}_fuzz" "$work/$name" "$here/corpus/$name" \
    -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$name-" >"$work/$name.log" 2>&1
}

status=0
pids=()
names=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=("$!")
  names+=("$name")
  if [ "${#pids[@]}" -ge 2 ]; then
    wait "${pids[0]}" || { status=1; echo "FAILED: ${names[0]}"; tail -n 40 "$work/${names[0]}.log"; }
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { status=1; echo "FAILED: ${names[$i]}"; tail -n 40 "$work/${names[$i]}.log"; }
done

printf '%-14s %6s %7s %12s %9s\n' target seeds corpus executions per_second
for name in "${targets[@]}"; do
  seeds=$(find "$here/corpus/$name" -type f | wc -l)
  corpus=$(grep -o 'corp: [0-9]*' "$work/$name.log" | tail -n 1 | cut -d' ' -f2)
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$name.log" | cut -d' ' -f2)
  rate=$(grep 'stat::average_exec_per_sec:' "$work/$name.log" | tr -s ' ' | cut -d' ' -f2)
  printf '%-14s %6s %7s %12s %9s\n' "$name" "$seeds" "${corpus:-?}" "${execs:-?}" "${rate:-?}"
done
if ls "$work/artifacts"/* >/dev/null 2>&1; then
  echo "inputs kept:"; ls -l "$work/artifacts"
fi
exit "$status"
