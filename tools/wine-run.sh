#!/bin/sh
# Runs a Windows program under Wine in the build's own prefix, never in ~/.wine.
: "${WINEPREFIX:?set WINEPREFIX (tools/test.sh sets it to build/windows/wineprefix)}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
