#!/bin/sh
# The Wine session shared by the tests of the Windows programs, in the private
# prefix $WINEPREFIX.
#   wine_session.sh start   creates the prefix on first use, then keeps one
#                           wineserver running so that each program starts fast
#   wine_session.sh stop    ends that wineserver and every Wine process of the prefix
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the private Wine prefix}"
export WINEDEBUG=-all

case "${1:-}" in
start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        started=$(date +%s)
        wineboot -i
        wineserver -w
        echo "Wine prefix $WINEPREFIX created in $(( $(date +%s) - started )) s"
    fi
    # A server left by an interrupted run is replaced.
    wineserver -k 2>/dev/null || true
    wineserver -w
    # Detached from this script's output, which the test runner waits on.
    wineserver -p </dev/null >/dev/null 2>&1
    # The first program of a session starts Wine's own services, which keep
    # its standard output and error open: let that be a program of ours, with
    # nothing to keep open, rather than the first program under test.
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1
    ;;
stop)
    wineserver -k 2>/dev/null || true
    wineserver -w
    ;;
*)
    echo "usage: wine_session.sh start|stop" >&2
    exit 2
    ;;
esac
