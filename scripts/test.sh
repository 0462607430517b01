#!/usr/bin/env bash
# Installs, builds and runs every test: the C++ suites, the front end's, the end-to-end tests
# against the real programs under Xvfb, the core suites again under ASan and UBSan, the threaded
# suites under TSan, and the fuzz targets for a bounded time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"

jobs="$(nproc)"
"$root/scripts/build.sh" -DVELQUIN_TESTING=ON -DVELQUIN_BUILD_TESTS=ON

# Every test under a display brings an X server of its own (tests/own_display.sh).
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export NO_AT_BRIDGE=1

# Sanitizer build of the suites that need no display.
asan="$root/build-asan"
cmake -S "$root" -B "$asan" -G Ninja -DVELQUIN_TESTING=ON -DVELQUIN_BUILD_FRONTEND=OFF \
  -DVELQUIN_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug >/dev/null
# Only what the core suites run (with the helper programs they depend on), as for the other builds.
cmake --build "$asan" --parallel "$jobs" --target bridge_core_tests common_core_tests context_core_tests \
  context_entry_tests engine_core_tests fake_tessara_tests fault_tests framework_core_tests key_core_tests \
  mcp_core_tests routes_core_tests signin_core_tests state_core_tests state_viewer_tests fuzz_targets
status=0
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$asan" -L core --output-on-failure --parallel "$jobs" || status=1

# ThreadSanitizer build of the threaded suites (label core-threaded) and the stand-in engine they
# start.
tsan="$root/build-tsan"
# Lightly optimised with line tables only: half the compile time of -O2 -g, reports still placed.
cmake -S "$root" -B "$tsan" -G Ninja -DVELQUIN_TESTING=ON -DVELQUIN_BUILD_FRONTEND=OFF \
  -DVELQUIN_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
cmake --build "$tsan" --parallel "$jobs" \
  --target framework_core_tests mcp_core_tests engine_core_tests state_core_tests velquin_sync
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest --test-dir "$tsan" -L threaded --output-on-failure --parallel "$jobs" || status=1

# Fuzzing: the readers of outside input under libFuzzer (clang from Debian) with ASan and UBSan,
# each target for a bounded time from its committed seeds.
fuzz="$root/build-fuzz"
cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVELQUIN_TESTING=ON -DVELQUIN_BUILD_FRONTEND=OFF -DVELQUIN_FUZZ=ON -DVELQUIN_SANITIZE=address,undefined \
  >/dev/null
cmake --build "$fuzz" --parallel "$jobs" --target fuzz_targets
"$root/tests/fuzz/run.sh" "$fuzz" 30 || status=1

# Every suite of the test build, the display-bound and end-to-end ones included.
ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs" || status=1
exit "$status"
