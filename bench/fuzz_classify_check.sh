#!/usr/bin/env bash
# Checks how bench/fuzz.sh judges a run, without clang: each case is a made-up
# log, exit status and inputs, and a stand-in target (a shell script) that
# passes every input alone except on the runs it is told to fail and on an
# input holding "slow". Prints each case's verdict; exits 1 when any differs
# from the one expected.
# Usage: bench/fuzz_classify_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/fuzz_classify.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build="$work/build"
results="$build/results"
mkdir -p "$build/fuzz" "$results"

cat >"$work/target" <<'STANDIN'
#!/usr/bin/env bash
# Usage: target COUNTER "RUNS THAT FAIL" [OPTION ...] INPUT
counter="$1" failing=" $2 "
shift 2
input="${*: -1}"
run=$(($(cat "$counter" 2>/dev/null || echo 0) + 1))
echo "$run" >"$counter"
if [[ "$failing" == *" $run "* ]] || [ "$(cat "$input")" = slow ]; then
  echo "stand-in: $input fails on run $run"
  exit 1
fi
STANDIN
chmod +x "$work/target"

# The pieces a case's log is made of, in order.
log_piece() {
  case "$1" in
    start)
      echo 'INFO: Running with entropic power schedule (0xFF, 100).'
      echo 'INFO: -fork=1: fuzzing in separate process(s)'
      ;;
    none-counted)
      echo '#8121: cov: 1412 ft: 5530 corp: 388 exec/s 2706 oom/timeout/crash: 0/0/0 time: 3s job: 1 dft_time: 0'
      echo '#104938: cov: 1460 ft: 6012 corp: 409 exec/s 1166 oom/timeout/crash: 0/0/0 time: 90s job: 31 dft_time: 0'
      ;;
    time-out)
      echo '#8121: cov: 1412 ft: 5530 corp: 388 exec/s 2706 oom/timeout/crash: 0/0/0 time: 3s job: 1 dft_time: 0'
      echo '#104938: cov: 1460 ft: 6012 corp: 409 exec/s 1166 oom/timeout/crash: 0/1/0 time: 90s job: 31 dft_time: 0'
      ;;
    crash-counted)
      echo '#104938: cov: 1460 ft: 6012 corp: 409 exec/s 1166 oom/timeout/crash: 0/0/1 time: 90s job: 31 dft_time: 0'
      ;;
    ubsan)
      echo 'app/model/links.cpp:88:17: runtime error: signed integer overflow'
      ;;
    tracer)
      echo 'INFO: log from the inner process:'
      echo 'Tracer caught signal 11: addr=0x0 pc=0x4b2f10 sp=0x7f3a2c1fed00'
      echo '==4711==LeakSanitizer has encountered a fatal error.'
      echo '==4711== ERROR: libFuzzer: deadly signal'
      ;;
    asan)
      echo '==4711==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000051'
      ;;
    deadly)
      echo '==4712== ERROR: libFuzzer: deadly signal'
      ;;
    *)
      echo "No log piece $1" >&2
      exit 2
      ;;
  esac
}

# Inputs are PREFIX:CONTENT, named as libFuzzer names them (prefix and SHA-1 of
# the content). The runs that fail are numbered over the stand-in's runs alone,
# 1 to 3 for the first input. A verdict writes @ for the set-aside folder.
cases=(
  # case | exit | log | inputs | runs that fail | verdict
  "uncounted|0|start none-counted|crash-:|-|crash not counted by libFuzzer, not reproduced (exit 0; @)"
  "uncounted-fails-2nd|0|start none-counted|crash-:|2|FAILED (exit 0)"
  "counted|0|start none-counted crash-counted|crash-:|-|FAILED (exit 0)"
  "exit-1|1|start none-counted|crash-:|-|FAILED (exit 1)"
  "sanitizer-text|0|start none-counted ubsan|crash-:|-|FAILED (exit 0)"
  "no-status-line|0|start|crash-:|-|FAILED (exit 0)"
  "clean|0|start none-counted|-|-|ok"
  "uncounted-time-out|0|start time-out|crash-: timeout-:slow|-|FAILED (time-outs; and a crash not counted by libFuzzer, not reproduced)"
  "tracer|1|start none-counted crash-counted tracer|crash-:|-|sanitizer failure, not reproduced (exit 1; @)"
  "tracer-and-asan|1|start crash-counted tracer asan|crash-:|-|FAILED (exit 1)"
  "tracer-and-signal|1|start crash-counted tracer deadly|crash-:|-|FAILED (exit 1)"
)

mismatches=0
for row in "${cases[@]}"; do
  IFS='|' read -r name status pieces inputs failing expected <<<"$row"
  mkdir -p "$results/$name"
  echo "$status" >"$results/$name.status"
  for piece in $pieces; do log_piece "$piece"; done >"$results/$name.log"
  crash_count=0
  for input in $inputs; do
    [ "$input" = - ] && continue
    content="${input#*:}"
    printf '%s' "$content" >"$results/$name/${input%%:*}$(printf '%s' "$content" | sha1sum | cut -c1-40)"
    case "$input" in timeout-*) ;; *) crash_count=$((crash_count + 1)) ;; esac
  done
  [ "$failing" = - ] && failing=""
  printf '#!/usr/bin/env bash\nexec %q %q %q "$@"\n' "$work/target" "$work/$name.runs" "$failing" >"$build/fuzz/fuzz_$name"
  chmod +x "$build/fuzz/fuzz_$name"

  set_aside_not_reproduced "$name"
  verdict=$(fuzz_result "$name")
  expected="${expected//@/$results/$name.sanitizer}"
  # Set aside means every input but the time-outs moved; otherwise none did.
  left=$(crash_inputs "$name" | wc -l)
  moved=0
  if [ -d "$results/$name.sanitizer" ]; then
    moved=$(find "$results/$name.sanitizer" -type f ! -name not-reproduced | wc -l)
  fi
  want_left=$crash_count want_moved=0
  if [ -e "$results/$name.sanitizer/not-reproduced" ]; then want_left=0 want_moved=$crash_count; fi
  if [ "$verdict" = "$expected" ] && [ "$left" -eq "$want_left" ] && [ "$moved" -eq "$want_moved" ]; then
    printf 'ok        %-20s %s\n' "$name" "$verdict"
  else
    printf 'MISMATCH  %-20s %s (inputs left %s, moved %s)\n' "$name" "$verdict" "$left" "$moved"
    printf '          %-20s expected %s\n' "" "$expected"
    mismatches=$((mismatches + 1))
  fi
done
if ((mismatches)); then
  echo "$mismatches of ${#cases[@]} cases judged otherwise than expected"
  exit 1
fi
echo "All ${#cases[@]} cases judged as expected"
