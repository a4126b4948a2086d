# Sourced by the scripts that drive the app: `wait_for TENTHS COMMAND...`
# waits up to TENTHS tenths of a second for COMMAND to succeed.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}
