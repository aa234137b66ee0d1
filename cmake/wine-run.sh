#!/bin/sh
: "${WINEPREFIX:?WINEPREFIX must name a private prefix (source tools/wine-env.sh first)}"
export WINEPREFIX LC_ALL=C.UTF-8 DISPLAY=
export WINEDEBUG="${WINEDEBUG:-fixme-all}"
exec /usr/lib/wine/wine64 "$@"
