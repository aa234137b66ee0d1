#!/bin/sh
# ctest's emulator for the Windows build's test executables. Their output goes to a file
# first: a Wine helper that an exe starts (conhost, a service, the desktop) inherits its
# stdout and stderr, and would keep ctest waiting on the pipe long after the test ended.
# (The end-to-end tests start the programs through wine-run.sh, which keeps the pid.)
out=$(mktemp "${TMPDIR:-/tmp}/wine-ctest.XXXXXX") || exit 1
"$(dirname "$0")/wine-run.sh" "$@" >"$out" 2>&1
rc=$?
cat "$out"
rm -f "$out"
exit $rc
