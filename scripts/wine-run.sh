#!/usr/bin/env bash
# Runs a Windows program under Wine with a private prefix inside the build
# folder, so nothing touches the user's home, and without Wine's debug chatter.
#   wine-run.sh --start   starts a Wine server that stays until --stop, so
#                         that runs in between never meet one shutting down
#   wine-run.sh --stop    ends it
here="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${VORENDIX_WINEPREFIX:-$here/build/windows/wineprefix}"
# Quiet but for the errors of Wine's memory set-up: when that fails, Wine
# ends with status 1 before the program has run, and this line is the only
# sign that the program never started (the harness looks for it).
export WINEDEBUG=-all,err+virtual
# Wine leaves a folder of its own in the temporary folder: keep it in ours.
export TMPDIR="$WINEPREFIX/../wine-tmp"
mkdir -p "$WINEPREFIX" "$TMPDIR"
# This Wine has no preloader to hold its fixed addresses from the start. Its
# loader is an executable at a fixed address just below 2 GiB, and the kernel
# puts the loader's heap anywhere in the GiB above it; once in several
# thousand starts the heap covers the page Wine needs at 0x7ffe0000, and Wine
# gives up. Without address randomization the heap starts right after the
# loader, far from that page.
wine=(setarch -R /usr/lib/wine/wine64)
case "${1:-}" in
    --start)
        # Away from the caller's output, which a test runner waits on to close.
        /usr/lib/wine/wineserver64 -p </dev/null >/dev/null 2>&1
        exec "${wine[@]}" cmd /c exit </dev/null >/dev/null 2>&1 ;;
    --stop)
        exec /usr/lib/wine/wineserver64 -k ;;
esac
exec "${wine[@]}" "$@"
