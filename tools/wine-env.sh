# Sourced (bash) before anything runs .exe files: one private prefix and one persistent
# wineserver for the whole test session.
export LC_ALL=C.UTF-8 DISPLAY= WINEDEBUG="${WINEDEBUG:-fixme-all}"
unset WAYLAND_DISPLAY
: "${WINEPREFIX:?WINEPREFIX must name a private prefix}"; export WINEPREFIX
WINE=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64
export WINE WINESERVER
"$WINESERVER" -k 2>/dev/null || true              # a leftover server of this prefix
if [ ! -f "$WINEPREFIX/system.reg" ]; then        # new prefix: create it with a normal server ...
  mkdir -p "$WINEPREFIX"
  "$WINE" wineboot -i </dev/null >/dev/null 2>&1
  "$WINESERVER" -w                                # ... and wait until it and its services exit
fi
"$WINESERVER" -p600                               # persistent; gone 600 s after the last process
trap '"$WINESERVER" -k' EXIT                      # normal end: kill server + services
# Warm-up with stdio not inherited: services started by the first process would otherwise
# keep our pipes open and hang ctest.
"$WINE" cmd /c exit </dev/null >/dev/null 2>&1
