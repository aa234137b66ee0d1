#!/bin/sh
# ctest's emulator for the Windows build's test executables. Their output goes to a file
# first: a Wine helper that an exe starts (conhost, a service, the desktop) inherits its
# stdout and stderr, and would keep ctest waiting on the pipe long after the test ended.
# (The end-to-end tests start the programs through wine-run.sh, which keeps the pid.)
out=$(mktemp "${TMPDIR:-/tmp}/wine-ctest.XXXXXX") || exit 1
for attempt in 1 2 3; do
  "$(dirname "$0")/wine-run.sh" "$@" >"$out" 2>&1
  rc=$?
  # Now and then Wine cannot lay out a new process's memory and gives up before the exe
  # has run at all; such a start is made again.
  if [ $rc -ne 0 ] && grep -q "failed to map the shared user data" "$out"; then
    echo "wine-ctest.sh: Wine could not start the program (attempt $attempt)" >&2
    continue
  fi
  break
done
cat "$out"
rm -f "$out"
exit $rc
