#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's own quiet prefix (build/windows/wineprefix),
# creating that prefix on first use. Usage: scripts/windows/wine.sh program.exe [args...]
#   scripts/windows/wine.sh --keep-server   starts one wineserver that stays until --stop-server
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$repo/build/windows/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine=${KIV_WINE:-/usr/lib/wine/wine64}

# Debian's Wine comes without its preloader, so under address-space randomisation a new process
# now and then finds the addresses Wine needs already taken and fails to start (CreateProcessW:
# ERROR_INTERNAL_ERROR). Without randomisation, which every child inherits, that cannot happen.
launch=("$wine")
if setarch "$(uname -m)" -R true 2>/dev/null; then
  launch=(setarch "$(uname -m)" -R "$wine")
fi

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$WINEPREFIX"
  # Serialised, so parallel test runs do not initialise the prefix twice.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    "${launch[@]}" wineboot -i >/dev/null 2>&1 </dev/null
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
  fi
  flock -u 9
  exec 9>&-
fi
# Without a server that stays, each program starts its own wineserver, which exits a moment after
# its last client: a program that connects just then fails at once ("wine client error:0:
# recvmsg: Connection reset by peer"). A test run keeps one server for its whole length.
server="$(dirname "$wine")/wineserver"
case "${1:-}" in
  --keep-server)
    # A server already up (one a program that just ended leaves for a moment) refuses another:
    # wait for it to go, then start the one that stays.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      "$server" -p 2>/dev/null && exit 0
      "$server" -w 2>/dev/null || true
    done
    echo "wine.sh: could not start a wineserver that stays for $WINEPREFIX" >&2
    exit 1
    ;;
  --stop-server) "$server" -k 2>/dev/null || true; exec "$server" -w 2>/dev/null ;;
esac
exec "${launch[@]}" "$@"
