#!/bin/sh
# Runs a test program in a desktop session of its own, so no test touches the
# real profile, keyring or buses:
#   desktop_session.sh MODE PROGRAM [ARGUMENT...]
# HOME, the XDG folders and TMPDIR point into a new temporary folder, removed
# afterwards. MODE chooses the session bus:
#   keyring  a private bus with an unlocked Secret Service (gnome-keyring)
#   bus      a private bus with nothing on it
#   no-bus   no bus at all: the bus address names a socket that does not exist
# The private bus starts no services on demand and doubles as the system bus,
# so a test can stand in for system services on it. The bus and everything on
# it end with the program (dbus-run-session ends the bus; the keyring daemon
# leaves with its bus).
set -eu

mode=$1
shift
here=$(cd "$(dirname "$0")" && pwd)

root=$(mktemp -d "${TMPDIR:-/tmp}/tidewick-session.XXXXXX")
trap 'rm -rf "$root"' EXIT
trap 'exit 130' INT TERM

export HOME="$root/home"
export XDG_CONFIG_HOME="$root/config"
export XDG_DATA_HOME="$root/data"
export XDG_CACHE_HOME="$root/cache"
export XDG_RUNTIME_DIR="$root/run"
export TMPDIR="$root/tmp"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DBUS_SYSTEM_BUS_ADDRESS
export TIDEWICK_TEST_SESSION="$mode"

status=0
case "$mode" in
  keyring | bus)
    # The inner shell names the private bus as the system bus too and, for a
    # keyring, starts the daemon, which returns once it serves the bus.
    dbus-run-session --config-file="$here/private-bus.conf" -- sh -c '
      export DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"
      if [ "$TIDEWICK_TEST_SESSION" = keyring ]; then
        printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      fi
      exec "$@"' session "$@" || status=$?
    ;;
  no-bus)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$root/no-bus"
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$root/no-bus"
    "$@" || status=$?
    ;;
  *)
    echo "desktop_session.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
exit "$status"
