#include "app/model/updater/install_script.hpp"

// Swaps the bundles once the app has gone, starts the new one and waits until
// it has proven itself up, and on any failure leaves a code in the
// preferences and both bundles where they can be found. Runs from the work
// folder with the preferences writer beside it, so it depends on neither
// bundle, and holds a lock on that folder for its whole life so that the app
// leaves it alone. Arguments: the installed bundle, the staged one, the work
// folder, the app's pid, how long the app's own quit may take (seconds), the
// lock file the app's single-instance claim holds, how long a new build may take to claim it
// and how long it must then stay up (seconds). Once the app has quit, a
// failure starts the installed app again, so an update never leaves the user
// without Tidewick; a TERM ends it without starting anything, the installed
// path holding a whole bundle.
const std::string_view updater_detail::kInstallScript = R"SH(#!/bin/bash
set -euo pipefail
app="$1"
src="$2"
work="$3"
pid="$4"
quit_wait="$5"
lock="$6"
relaunch_wait="$7"
settle="$8"
backup="$work/previous.app"

# TERM comes when the session ends, or from the app giving the install up.
# While the bundles are as they were, the script ends at once and starts
# nothing. Once the swap has begun, the signal is only noted: the swap is
# completed or undone first, and a started build is stopped and moved back
# as after a failed proof, so the installed path always holds a whole bundle.
terminated=""
bundles_moving=""
on_term() {
  terminated=1
  if [ -z "$bundles_moving" ]; then exit 143; fi
}
trap on_term TERM

# A signal is taken between commands only: waits run in the background, so
# that one comes at once rather than when the wait is over.
pause() {
  /bin/sleep "$1" 9<&- &
  wait $! || true
}

# The app takes a folder whose lock is held for a running install: none
# starts beside this one. A brief look of the app's own is waited out.
exec 9<"$work"
/usr/bin/flock -w 10 9 &
wait $! || true

# Every wait is measured by the clock, not by passes of a loop, so it keeps
# its length on a loaded machine: the time since boot in hundredths of a
# second, in $clock. That time goes on while the machine sleeps, which is no
# waiting time: two readings more than 10 s apart, where every wait reads the
# clock at least once a second, mean it slept, and the gap is left out of
# $clock, so every deadline then running moves by it.
slept=0
last_reading=""
now() {
  local up
  read -r up _ </proc/uptime
  up=$((10#${up/./}))
  if [ -n "$last_reading" ] && ((up - last_reading > 1000)); then
    slept=$((slept + up - last_reading))
  fi
  last_reading=$up
  clock=$((up - slept))
}
# Sets $deadline to $1 seconds from now.
deadline_in() {
  now
  deadline=$((clock + $1 * 100))
}
before_deadline() {
  now
  ((clock < deadline))
}

# The fields of /proc/<pid>/stat after the command's name into stat_fields:
# [0] the state, [19] the start time. Fails once the process has gone.
read_stat() {
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  read -ra stat_fields <<<"${line##*) }"
}

# Process $1 runs and is the one that started at $2: a pid used again is
# another process, and an ended one nobody has reaped yet has ended.
runs() {
  read_stat "$1" && [ "${stat_fields[0]}" != Z ] && [ "${stat_fields[19]-}" = "$2" ]
}

app_started=""
if read_stat "$pid"; then app_started="${stat_fields[19]-}"; fi

deadline_in "$quit_wait"
while runs "$pid" "$app_started" && before_deadline; do
  pause 0.25
done

record() {
  "$work/tidewick-defaults" write com.corviworks.tidewick tidewickReplacementError -string "$1"
}

# Leaves the code and ends; the installed app is started again, unless the
# session is ending.
fail() {
  record "$1" || true
  if [ -n "$terminated" ]; then exit 143; fi
  start_app || true
  exit 1
}

present() {
  [ -e "$1" ] || [ -L "$1" ]
}

# A failed move back still leaves its code; the work folder keeps what it holds.
move_back() {
  /bin/mv -T "$1" "$2" || true
}

# The old bundle back at the installed path and the new one in the work
# folder, whichever moves of the swap happened. A move cut short by a signal
# may have happened or not: what lies where tells.
undo_swap() {
  present "$backup" || return 0
  if present "$app"; then move_back "$app" "$src"; fi
  move_back "$backup" "$app"
}

launchable() {
  [ -f "$app/Contents/MacOS/Tidewick" ] && [ -x "$app/Contents/MacOS/Tidewick" ]
}

start_app() {
  launchable || return 1
  /usr/bin/setsid -f "$app/Contents/MacOS/Tidewick" </dev/null >/dev/null 2>&1 9<&-
}

# When someone holds the single-instance lock: the pid written in the lock
# file, in $holder. The file is taken as it is: never made, never through a
# link (the file opened is the one at the path, which is still no link). No
# command substitution: bash 5.2 fails on a syntax error when a trap comes
# during one.
lock_holder() {
  local fd
  holder=""
  [ -f "$lock" ] && [ ! -L "$lock" ] || return 1
  exec {fd}<"$lock" || return 1
  if ! [ "/dev/fd/$fd" -ef "$lock" ] || [ -L "$lock" ] || /usr/bin/flock -n "$fd"; then
    exec {fd}<&-
    return 1
  fi
  read -r holder <&"$fd" || true
  exec {fd}<&-
}

# The build started as $1 at $2 holds that lock, and still runs.
holds_lock() {
  lock_holder && [ "$holder" = "$1" ] && runs "$1" "$2"
}

# Starts the new build and proves it up: it claims the lock within the
# relaunch wait and still holds it, running, the settle time later. Until
# then the old bundle stays where it can be moved back. A TERM fails the
# proof.
start_proven() {
  launchable && [ -z "$terminated" ] || return 1
  # A background command leads no process group, so setsid does not fork:
  # $! is the build's own pid.
  /usr/bin/setsid "$app/Contents/MacOS/Tidewick" </dev/null >/dev/null 2>&1 9<&- &
  started=$!
  started_at=""
  if read_stat "$started"; then started_at="${stat_fields[19]-}"; fi
  deadline_in "$relaunch_wait"
  until holds_lock "$started" "$started_at"; do
    runs "$started" "$started_at" && before_deadline && [ -z "$terminated" ] || return 1
    pause 0.1
  done
  deadline_in "$settle"
  while before_deadline; do
    pause 0.1
    [ -z "$terminated" ] && holds_lock "$started" "$started_at" || return 1
  done
}

# A new build that did not prove itself is ended before the old one starts.
stop_started() {
  [ -n "${started:-}" ] && runs "$started" "$started_at" || return 0
  kill -TERM "$started" 2>/dev/null || true
  deadline_in "$quit_wait"
  while before_deadline; do
    runs "$started" "$started_at" || return 0
    pause 0.25
  done
  kill -KILL "$started" 2>/dev/null || true
  wait "$started" 2>/dev/null || true
}

# The app is still there. It may yet quit (its own time-out does not stop a
# quit under way): once it has gone, the installed build, still the old one,
# is started unless a Tidewick runs by then.
if runs "$pid" "$app_started"; then
  record quit_timeout || true
  while runs "$pid" "$app_started"; do
    pause 1
  done
  lock_holder || start_app || true
  exit 1
fi
bundles_moving=1
if [ -z "$terminated" ]; then /bin/mv -T "$app" "$backup" || true; fi
if [ -z "$terminated" ] && present "$backup"; then /bin/mv -T "$src" "$app" || true; fi
if [ -n "$terminated" ]; then
  undo_swap
  exit 143
fi
if ! present "$backup" || ! present "$app"; then
  undo_swap
  fail replace_failed
fi
if ! start_proven; then
  stop_started
  undo_swap
  fail relaunch_failed
fi
bundles_moving=""
/bin/rm -rf "$work"
)SH";
