#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those that are missing.
#   tools/install-deps.sh          everything (both builds, tests)
#   tools/install-deps.sh linux    only what the native build and the demo need
set -euo pipefail
want=(cmake ninja-build g++ pkg-config libssl-dev libsystemd-dev libcli11-dev nlohmann-json3-dev)
if [ "${1:-all}" != linux ]; then
  want+=(googletest libgtest-dev python3 python3-pytest wine64 g++-mingw-w64-x86-64-posix socat clang-format-14
         clang-14 libfuzzer-14-dev chromium)
  # The tray icon's test: Wine draws into a virtual X display.
  want+=(xvfb)
  # The Windows setup (makensis), the Debian package's library dependencies (dpkg-shlibdeps)
  # and its policy check (lintian, which brings man-db for the manual pages).
  want+=(nsis dpkg-dev lintian)
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${1:-all}" != linux ] && ! command -v npm >/dev/null; then missing+=(npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The status page's accessibility test runs axe-core, the release tests/e2e/package.json pins,
# from the npm registry into tests/e2e/node_modules (no lock file: it has no dependencies).
if [ "${1:-all}" != linux ]; then
  e2e="$(cd "$(dirname "$0")/../tests/e2e" && pwd)"
  want_axe=$(sed -n 's/.*"axe-core": *"\([^"]*\)".*/\1/p' "$e2e/package.json")
  have_axe=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$e2e/node_modules/axe-core/package.json" 2>/dev/null | head -n 1 || true)
  if [ "$have_axe" != "$want_axe" ]; then
    echo "installing axe-core $want_axe (npm)"
    (cd "$e2e" && npm install --no-package-lock --no-audit --no-fund --loglevel=error)
  fi
fi
