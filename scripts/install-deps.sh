#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages and the npm registry.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libboost1.81-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libre2-dev libbrotli-dev
  libgtest-dev libgmock-dev
  clang-16 libclang-rt-16-dev llvm-16
  xvfb xauth xdotool x11-utils imagemagick curl procps ccache lld
)
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The front end's build tools need Node.js 20.19 or newer; Debian 12's own package is older.
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  echo "Node.js 20.19 or newer is needed (found $(node --version 2>/dev/null || echo none)); install it and run again." >&2
  exit 1
fi

# Front-end and end-to-end packages, exactly as the lock files name them.
for dir in app/frontend tests/e2e; do
  if [ -f "$root/$dir/package-lock.json" ]; then
    (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
