# shellcheck shell=bash disable=SC2154
# How bench/fuzz.sh judges a target's run once it has ended: which inputs are
# set aside as not reproduced, and the verdict the summary prints. The caller
# sets $build (the target runs as $build/fuzz/fuzz_<target>) and $results,
# which holds <target>.log, <target>.status and the inputs in <target>/.

# LeakSanitizer's tracer can itself crash at the end of a forked run ("Tracer
# caught signal 11"): the sanitizer failed, not the target.
sanitizer_failure='LeakSanitizer has encountered a fatal error'
other_finding='ERROR: AddressSanitizer|ERROR: LeakSanitizer: detected|ERROR: UndefinedBehaviorSanitizer|runtime error|ERROR: libFuzzer: (out-of-memory|timeout|malloc)|fuzz check failed|ALARM'
# Anything a sanitizer, libFuzzer or a fuzz check prints about a failure.
any_report='Sanitizer|ERROR: |runtime error|fuzz check failed|ALARM'

# The inputs a run left, its time-outs aside (those are run again on their own).
crash_inputs() {
  local input
  for input in "$results/$1"/*; do
    [ -f "$input" ] || continue
    case "$(basename "$input")" in timeout-*) continue ;; esac
    printf '%s\n' "$input"
  done
}

# How many inputs a run left: crashes and the like, or time-outs.
crash_count() { find "$results/$1" -type f ! -name 'timeout-*' | wc -l; }
timeout_count() { find "$results/$1" -type f -name 'timeout-*' | wc -l; }

# True when the fork mode's status lines ("#RUNS: cov: C ft: F corp: K exec/s E
# oom/timeout/crash: O/T/X time: Ts ...") count no crash. The counts add up, so
# none does when the last does not; a log without one proves nothing.
no_crash_counted() {
  local counts
  counts=$(sed -nE 's|^#[0-9]+: cov: .* oom/timeout/crash: [0-9]+/[0-9]+/([0-9]+)( .*)?$|\1|p' "$1")
  [ -n "$counts" ] && ! grep -qvx 0 <<<"$counts"
}

# A run that shows only one of two failures that need not be the target's has
# its inputs moved to results/<target>.sanitizer/, with a not-reproduced marker
# naming which, when each input passes three runs alone:
# - LeakSanitizer's tracer failure and nothing else in the log;
# - exit 0 with an input left although no status line counts a crash and the
#   log holds no report: the fork mode shows a child's log only for a crash it
#   counts, so such an input comes with nothing to judge it by.
# Any other run keeps its inputs where the summary counts them as findings.
set_aside_not_reproduced() {
  local name="$1" kind input inputs
  local log="$results/$name.log"
  mapfile -t inputs < <(crash_inputs "$name")
  if grep -qF "$sanitizer_failure" "$log"; then
    if grep -qE "$other_finding" "$log"; then return 0; fi
    # With abort_on_error the sanitizer's own failure ends in abort(), which
    # libFuzzer reports as a deadly signal; any further one is a finding.
    (($(grep -c 'ERROR: libFuzzer: deadly signal' "$log") <= $(grep -cF "$sanitizer_failure" "$log"))) || return 0
    kind="sanitizer failure"
  else
    [ "$(cat "$results/$name.status")" = 0 ] || return 0
    ((${#inputs[@]})) || return 0
    if grep -qE "$any_report" "$log"; then return 0; fi
    no_crash_counted "$log" || return 0
    kind="crash not counted by libFuzzer"
  fi
  for input in "${inputs[@]}"; do
    for _ in 1 2 3; do
      "$build/fuzz/fuzz_$name" -timeout=10 -rss_limit_mb=2048 "$input" >>"$results/$name.sanitizer.log" 2>&1 ||
        return 0
    done
  done
  mkdir -p "$results/$name.sanitizer"
  for input in "${inputs[@]}"; do mv "$input" "$results/$name.sanitizer/"; done
  printf '%s\n' "$kind" >"$results/$name.sanitizer/not-reproduced"
}

# The summary's verdict on one target; it fails the script when it starts with
# FAILED.
fuzz_result() {
  local name="$1" status crashes timeouts
  local marker="$results/$name.sanitizer/not-reproduced"
  status=$(cat "$results/$name.status")
  crashes=$(crash_count "$name")
  timeouts=$(timeout_count "$name")
  if [ -e "$marker" ]; then
    if [ "$timeouts" -ne 0 ]; then
      echo "FAILED (time-outs; and a $(cat "$marker"), not reproduced)"
    else
      echo "$(cat "$marker"), not reproduced (exit $status; $results/$name.sanitizer)"
    fi
  elif [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ] || [ "$timeouts" -ne 0 ]; then
    echo "FAILED (exit $status)"
  else
    echo ok
  fi
}
