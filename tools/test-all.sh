#!/usr/bin/env bash
# Builds every preset and runs every test: linux, the Debian package of linux-release
# (installed and purged when root), linux with ASan+UBSan, linux with
# ThreadSanitizer, the fuzz harnesses for a bounded time each (QN_FUZZ_SECONDS, default 12),
# and the Windows build and its setup under Wine (one private prefix and one wineserver for
# the whole run).
# Every build treats a compiler warning as an error.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=$(nproc)
status=0
run() { echo "== $*"; "$@" || status=1; }

run cmake --preset linux -DQN_WERROR=ON
run cmake --build --preset linux -j "$jobs"
run ctest --preset linux -j "$jobs"

# The Debian package: its test builds it with CPack and, as root, installs and purges it.
run cmake --preset linux-release -DQN_WERROR=ON
run cmake --build --preset linux-release -j "$jobs"
run ctest --preset linux-release

# The sanitizer builds run every test but the timed admission and discovery ones, which
# mostly wait on the clock (minutes of deadlines and reloads, a connect burst measured in
# milliseconds) and check what the plain and Windows builds check; admission's rules are
# unit-tested under both sanitizers.
# Each test of those files is an entry of its own (e2e.<file>.<test>); the paced attacks
# are labelled attack.
SANITIZED_SKIP='^e2e\.(test_strangers|test_discovery_listener)\.'

run cmake --preset linux-asan -DQN_WERROR=ON
run cmake --build --preset linux-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run ctest --preset linux-asan -j "$jobs" -E "$SANITIZED_SKIP" -LE attack

run cmake --preset linux-tsan -DQN_WERROR=ON
run cmake --build --preset linux-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run ctest --preset linux-tsan -j "$jobs" -E "$SANITIZED_SKIP" -LE attack

run cmake --preset fuzz -DQN_WERROR=ON -DQN_FUZZ_SECONDS="${QN_FUZZ_SECONDS:-12}"
run cmake --build --preset fuzz -j "$jobs"
run ctest --preset fuzz -j "$jobs"

run cmake --preset windows -DQN_WERROR=ON
run cmake --build --preset windows -j "$jobs"
(
  export WINEPREFIX="${QN_WINEPREFIX:-$(pwd)/build/wineprefix}"
  source tools/wine-env.sh
  ctest --preset windows -j "$jobs"
) || status=1

if [ $status -eq 0 ]; then echo "all presets passed"; else echo "some presets FAILED"; fi
exit $status
