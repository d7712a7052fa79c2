#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Talvin needs.
# Idempotent and quiet when everything is there already; safe to run twice.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libsqlite3-dev libpq-dev libmariadb-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libfmt-dev libcpp-httplib-dev
  # the desktop window, and a display server for its tests on machines without one
  libwebkit2gtk-4.1-dev xvfb xauth
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 nodejs
  # release signing (scripts/sign-release.sh) and its test
  openssl
  # the browser for end-to-end checks of `talvin serve`
  chromium
  # throwaway database servers for the tests (scripts/services.sh)
  postgresql-15 postgresql-client-15 mariadb-server mariadb-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # Keep the package's own service units from starting: the tests start their own throwaway servers.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
    trap '"${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's npm packages, exactly as package-lock.json pins them; again only when the lock file changed.
frontend=$(cd "$(dirname "$0")/.." && pwd)/frontend
if [[ ! -f $frontend/node_modules/.package-lock.json || $frontend/package-lock.json -nt $frontend/node_modules/.package-lock.json ]]; then
  echo "setup: installing the page's npm packages"
  (cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
