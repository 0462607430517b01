# Timed steps of a script: `step NAME COMMAND...` runs the command with its output shown and kept in
# a log, and records its wall time and outcome; `step_table` prints them all, then the tests that
# CTest ran in every step, added up, as one closing line.
step_names=()
step_seconds=()
step_results=()
step_logs="${VELQUIN_STEP_LOGS:-$(mktemp -d)}"

step() {
  local name="$1"
  shift
  local start end rc
  start=$(date +%s)
  echo "==== $name: $*"
  "$@" 2>&1 | tee "$step_logs/$name.log"
  rc=${PIPESTATUS[0]}
  end=$(date +%s)
  step_names+=("$name")
  step_seconds+=("$((end - start))")
  step_results+=("$([ "$rc" -eq 0 ] && echo ok || echo "failed ($rc)")")
  return "$rc"
}

step_table() {
  local total=0 i passed=0 failed=0 line
  echo
  echo "step                     wall time  result"
  for i in "${!step_names[@]}"; do
    printf '%-24s %6d:%02d  %s\n' "${step_names[$i]}" $((step_seconds[i] / 60)) $((step_seconds[i] % 60)) \
      "${step_results[$i]}"
    total=$((total + step_seconds[i]))
  done
  printf '%-24s %6d:%02d\n' total $((total / 60)) $((total % 60))
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg), processors: $(nproc)"
  # CTest's "N% tests passed, F tests failed out of T" of each step, added up.
  while read -r line; do
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  done < <(cat "$step_logs"/*.log 2>/dev/null | grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+')
  echo "tests: $passed passed, $failed failed"
}
