# The agent's `run` as the benchmarks leave it idle: paired with the cloud
# stand-in answering every route it calls, Messages set up, and the database
# at $IMESSAGE_CHAT_DB holding nothing new. Expects begin_idle_work and the bench build;
# exports the agent's home and configuration folder inside $work and sets
# cloud_pid, agent_pid (the caller stops both) and cloud.

# A temporary folder in $work, removed on exit with the stand-in and the agent.
begin_idle_work() {
  work=$(mktemp -d)
  cloud_pid=""
  agent_pid=""
  trap end_idle_work EXIT
}
end_idle_work() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$cloud_pid" ]; then kill "$cloud_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

# Usage: start_idle_agent AGENT
start_idle_agent() {
  cat >"$work/cloud.json" <<'JSON'
{
  "POST /v1/devices/heartbeat": {"status": 200, "body": {"ok": true}},
  "GET /v1/devices/candidates": {"status": 200, "body": {"contacts": [{"id": "c1", "phone": "+15550000001"}]}},
  "POST /v1/devices/handles": {"status": 200, "body": {"ok": true}},
  "GET /v1/devices/outbox": {"status": 200, "body": {"jobs": []}}
}
JSON
  build/bench/testing/tidewick-cloud-standin "$work/cloud.json" >"$work/cloud.url" 2>"$work/cloud.log" &
  cloud_pid=$!
  for _ in $(seq 100); do [ -s "$work/cloud.url" ] && break; sleep 0.05; done
  cloud=$(head -n 1 "$work/cloud.url")

  export HOME="$work" TIDEWICK_CONFIG_DIR="$work/config" IMESSAGE_CHAT_DB="$work/chat.db"
  mkdir -p -m 0700 "$TIDEWICK_CONFIG_DIR"
  printf '{"cloudBase":"%s","token":"bench-token","locationId":"bench-location"}' "$cloud" \
    >"$TIDEWICK_CONFIG_DIR/agent.json"
  local now_ms
  now_ms=$(($(date +%s%N) / 1000000))
  printf '{"checkedAt":%s,"setup":{"signedIn":true,"iCloudOn":true,"smsOnMac":true,"reachedAt":[]}}' "$now_ms" \
    >"$TIDEWICK_CONFIG_DIR/messages-setup.json"

  TIDEWICK_AGENT_PARENT_PID=$$ "$1" run 2>"$work/agent.log" &
  agent_pid=$!
}
