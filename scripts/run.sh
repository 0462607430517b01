#!/usr/bin/env bash
# Installs, builds and starts the desktop program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DVELQUIN_TESTING=OFF -DVELQUIN_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
exec "$root/build/bin/velquin_uploader"
