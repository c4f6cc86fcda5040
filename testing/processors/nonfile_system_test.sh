#!/usr/bin/env bash
# What is not a file never holds the headless Core: track audio replaced by
# named pipes and by a link to /dev/zero, a pipe named like a take in the
# tracks folder at start. Real peers: curl, jq, sox, mkfifo, taskset.
# Usage: nonfile_system_test.sh <vorel>
set -uo pipefail

vorel="$1"
here="$(cd "$(dirname "$0")" && pwd)"

# shellcheck source=../support/system_test.sh
. "$here/../support/system_test.sh" nonfile-system

tracks="$work/tracks"
profile="$work/profile"
pipes=16
mkdir -p "$tracks" "$work/answers"

# The Core on two of the CPUs this test may use: its blocking pool then has
# its smallest size (8 threads), fewer than the analyses of pipes below, so
# a pipe that held a pool thread would starve every verb after it.
cpus="$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')"

ipc() {  # ipc <verb> <json args>: the answer, or nothing after the deadline
  curl -s --max-time $(scaled 20) -X POST -H 'content-type: application/json' \
    -H "authorization: Bearer $token" --data "$2" "$url/v1/ipc/$1"
}

for i in $(seq -w 1 $((pipes + 1))); do
  sox -q -n -r 44100 -c 1 -b 16 "$tracks/n$i.wav" synth 0.5 sine 440
done
mkfifo "$tracks/take.wav"

headless_core "$work/out" "$work/err.log" VOREL_TRACKS_DIR="$tracks" \
  taskset -c "$cpus" "$vorel" --headless --profile-dir "$profile"
check "the Core started beside a pipe named take.wav" answer '.url' "$(head -n1 "$work/out")"

# The first library call runs the start-up import: it answers, takes in the
# real takes and leaves the pipe where it is.
list="$(ipc library:list '[]')"
check "the start-up import answers with every real take" \
  answer ".ok == true and (.data | length) == $((pipes + 1))" "$list"
check "the pipe stays in the tracks folder, not taken in" test -p "$tracks/take.wav"
mapfile -t ids < <(answer_value '.data[].id' "$list")
[ "${#ids[@]}" -eq $((pipes + 1)) ] || fail "track ids: ${#ids[@]}"

# The processor host is up (its first start stores the built-in defaults).
for _ in $(seq 1 $(scaled 300)); do
  answer '.data.defaults["bpm-detect"] == "tq.vorel.builtin.dsp"' \
    "$(ipc processors:settings '[]')" 2>/dev/null && break
  sleep 0.1
done

# Sixteen tracks' audio becomes a named pipe, one more a link to /dev/zero.
for i in $(seq 0 $((pipes - 1))); do
  rm "$tracks/${ids[$i]}/audio.wav"
  mkfifo "$tracks/${ids[$i]}/audio.wav"
done
linked="${ids[$pipes]}"
rm "$tracks/$linked/audio.wav"
ln -s /dev/zero "$tracks/$linked/audio.wav"

# All analyses of pipes at once, then the other verbs while they may still
# be in flight.
analyses=()
for i in $(seq 0 $((pipes - 1))); do
  ipc processors:analyze "[\"${ids[$i]}\"]" >"$work/answers/$i" &
  analyses+=("$!")
done

unavailable='"track storage is unavailable or outside the library"'
check "renderer-prefs:set answers" \
  answer '.ok == true' "$(ipc renderer-prefs:set '["vorel.skin", "s"]')"
renamed="$(ipc library:rename "[\"$linked\", \"Renamed\"]")"
check "library:rename answers" answer '.ok == true and .data.name == "Renamed"' "$renamed"
check "processors:settings answers" answer '.ok == true' "$(ipc processors:settings '[]')"
check "stems:snapshot answers" answer '.ok == true' "$(ipc stems:snapshot '[]')"
check "processors:analyze of the link to /dev/zero answers at once, queueing nothing" \
  answer '.ok == true and .data == null' "$(ipc processors:analyze "[\"$linked\"]")"
check "library:detail refuses the link to /dev/zero" \
  answer ".ok == false and .error == $unavailable" "$(ipc library:detail "[\"$linked\"]")"
check "library:detail refuses a pipe" \
  answer ".ok == false and .error == $unavailable" "$(ipc library:detail "[\"${ids[0]}\"]")"

for p in "${analyses[@]}"; do wait "$p"; done
for i in $(seq 0 $((pipes - 1))); do
  check "processors:analyze of pipe $i answers, queueing nothing" \
    answer '.ok == true and .data == null' "$(cat "$work/answers/$i")"
done
check "no analysis job was made for what is not a file" \
  answer '.jobs == []' "$(cat "$profile/Vorel/processor-jobs.json")"
for i in $(seq 0 $((pipes - 1))); do
  test -p "$tracks/${ids[$i]}/audio.wav" || fail "pipe $i is no longer a pipe"
done

# SIGTERM: the exit steps finish; none waits out its time limit on a thread
# held in an open.
kill -TERM -- "-$pid"
status=""
for _ in $(seq 1 $(scaled 300)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  fail "the Core did not end after SIGTERM"
else
  wait "$pid"
  status=$?
fi
check "the Core ended with status 0 (was $status)" test "$status" = 0
# Where a timed-out exit step would be reported, the steps that finished are.
logs="$profile/Vorel/logs"
check "the exit steps are reported on stderr" grep -q ': exit: core.shutdown done' "$work/err.log"
check "the exit steps are reported in the log" grep -q '"msg":"exit"' "$logs/main.log"
# grep's 1: every file read, no line matched (a file it could not read is 2).
no_line_matches() { # no_line_matches <ERE> <file or folder...>
  grep -rqE "$1" "${@:2}"
  [ $? = 1 ]
}
check "no exit step timed out" \
  no_line_matches 'exit step timed out|timed out after' "$work/err.log" "$logs"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; the Core's stderr:" >&2
  tail -n 30 "$work/err.log" >&2
  exit 1
fi
echo "nonfile system test: all checks passed"
