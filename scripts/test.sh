#!/usr/bin/env bash
# Installs, builds and runs every test: the C++ suites, the front end's, the end-to-end tests
# against the real programs under Xvfb, the core suites again under ASan and UBSan, the fuzz targets
# for a bounded time (in that same sanitizer build), and the threaded suites under TSan. Ends with a
# table of each step and its wall time.
#
#   VELQUIN_JOBS     compile and test jobs (default: the processors this process may use)
#   VELQUIN_FUZZ_SECONDS  time each fuzz target runs (default 30)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${VELQUIN_JOBS:-$(nproc)}"
source "$root/scripts/steps.sh"

step install "$root/scripts/install-deps.sh" || { step_table; exit 1; }
source "$root/scripts/build_tools.sh"

# The test build: lightly optimised, with line tables only. -O2 with full debug information takes
# nearly twice the compile time in the coroutine and JSON-heavy units, and the tests' reports need
# no more than lines.
step build "$root/scripts/build.sh" -DVELQUIN_TESTING=ON -DVELQUIN_BUILD_TESTS=ON -DVELQUIN_UNITY=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" "${VELQUIN_TOOL_ARGS[@]}" \
  || { step_table; exit 1; }

# Every test under a display brings an X server of its own (tests/own_display.sh).
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export NO_AT_BRIDGE=1

# One clang build with ASan and UBSan serves both the core suites (the fuzz targets replay their
# corpora among them) and the fuzzer: every unit carries the fuzzer's coverage hooks, only the fuzz
# targets link its main. Only what the core suites run, with the helper programs they start.
sanitize="$root/build-sanitize"
configure_sanitize() {
  cmake -S "$root" -B "$sanitize" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DVELQUIN_TESTING=ON -DVELQUIN_BUILD_FRONTEND=OFF -DVELQUIN_FUZZ=ON -DVELQUIN_UNITY=ON \
    -DVELQUIN_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug "${VELQUIN_TOOL_ARGS[@]}" >/dev/null &&
  cmake --build "$sanitize" --parallel "$jobs" --target api_core_tests bridge_core_tests \
    common_core_tests context_core_tests context_entry_tests engine_core_tests fake_tessara_tests fault_tests \
    framework_core_tests key_core_tests mcp_core_tests routes_core_tests signin_core_tests \
    state_core_tests state_viewer_tests fuzz_targets
}
step sanitize-build configure_sanitize || { step_table; exit 1; }
# Reports name their lines.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer

status=0
step sanitize-core-suites env ASAN_OPTIONS=detect_leaks=0 \
  ctest --test-dir "$sanitize" -L core --output-on-failure --parallel "$jobs" || status=1
step fuzz "$root/tests/fuzz/run.sh" "$sanitize" "${VELQUIN_FUZZ_SECONDS:-30}" || status=1

# ThreadSanitizer build of the threaded suites (label core-threaded) and the stand-in engine they
# start. Lightly optimised with line tables only: half the compile time of -O2 -g, reports still
# placed.
tsan="$root/build-tsan"
configure_tsan() {
  cmake -S "$root" -B "$tsan" -G Ninja -DVELQUIN_TESTING=ON -DVELQUIN_BUILD_FRONTEND=OFF -DVELQUIN_UNITY=ON \
    -DVELQUIN_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" "${VELQUIN_TOOL_ARGS[@]}" >/dev/null &&
  cmake --build "$tsan" --parallel "$jobs" \
    --target framework_core_tests mcp_core_tests engine_core_tests state_core_tests velquin_sync
}
step tsan-build configure_tsan || { step_table; exit 1; }
step tsan-threaded-suites env \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest --test-dir "$tsan" -L threaded --output-on-failure --parallel "$jobs" || status=1

# Every suite of the test build, the display-bound and end-to-end ones included.
step suites ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs" || status=1

step_table
exit "$status"
