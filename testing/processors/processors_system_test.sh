#!/usr/bin/env bash
# The processor host in the headless program against real peers: curl, jq,
# sox, sha256sum, and the processor stand-in installed as a plugin.
# Usage: processors_system_test.sh <case> <program>
set -uo pipefail

case_name="$1"
vorel="$2"
here="$(cd "$(dirname "$0")" && pwd)"
standin="$here/../standins/processor_standin.py"
plugin_id="tq.test.standin"

# shellcheck source=../support/system_test.sh
. "$here/../support/system_test.sh" processors-system

tracks="$work/tracks"
plugins="$work/plugins"
profile="$work/profile"
store_file="$profile/Vorel/processor-jobs.json"  # the data folder of --profile-dir
mkdir -p "$tracks" "$plugins"

# install_standin <args json>: the stand-in as an evaluation-only processor.
install_standin() {
  local dir="$plugins/$plugin_id/1.0.0"
  mkdir -p "$dir"
  cp "$standin" "$dir/processor_standin.py"
  cat >"$dir/manifest.json" <<JSON
{"id":"$plugin_id","name":"Stand-in","version":"1.0.0","kind":"processor",
 "hostMinVersion":"0.0.1","capabilities":["bpm-detect","key-detect","other"],"assets":[],
 "license":"MIT","author":{"name":"Tests","url":"https://example.test"},
 "evaluation":{"status":"evaluation-only","distribution":"private-lab","codeLicense":"MIT",
  "dependencyLicenses":[],"termsUrl":"https://example.test/terms","noticePath":"NOTICE",
  "upstreamRevision":"r1","acknowledgement":"For evaluation only."},
 "executable":{"bin":"processor_standin.py","args":$1}}
JSON
  echo "1.0.0" >"$plugins/$plugin_id/current.txt"
}

start() {  # start [env...]: the Core on the profile; sets pid, url, token
  local out="$work/out.$RANDOM"
  headless_core "$out" "$work/err.log" VOREL_TRACKS_DIR="$tracks" VOREL_PLUGINS_DIR="$plugins" "$@" \
    "$vorel" --headless --profile-dir "$profile"
}

stop() {
  kill -TERM -- "-$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

ipc() {  # ipc <verb> <json args>
  curl -s --max-time 60 -X POST -H 'content-type: application/json' \
    -H "authorization: Bearer $token" --data "$2" "$url/v1/ipc/$1"
}

# The waits below are guards against a fault, not measures: each looks once
# more after its deadline, since a machine stalled past it may have got
# there meanwhile.

# wait_for <seconds> <jq filter> <verb> <args>: until the answer matches.
wait_for() {
  local until=$((SECONDS + $1)) answer late
  while :; do
    late=$((SECONDS >= until))
    answer="$(ipc "$3" "$4")"
    answer "$2" "$answer" 2>/dev/null && return 0
    [ "$late" = 1 ] && break
    sleep 0.2
  done
  echo "last answer of $3: $answer" >&2
  return 1
}

# Until the store file matches.
wait_store() {  # wait_store <seconds> [jq options...] <filter>
  local until=$((SECONDS + $1)) late
  shift
  while :; do
    late=$((SECONDS >= until))
    answer "$@" "$(cat "$store_file" 2>/dev/null)" 2>/dev/null && return 0
    [ "$late" = 1 ] && break
    sleep 0.2
  done
  jq -c '.jobs' "$store_file" >&2
  return 1
}

# answer_ok <verb> <args>: the verb answers ok; its answer is printed when not,
# so a failed set-up step says itself rather than failing the rows after it.
answer_ok() {
  local answer
  answer="$(ipc "$1" "$2")"
  answer '.ok' "$answer" 2>/dev/null && return 0
  echo "answer of $1 $2: ${answer:-none}" >&2
  return 1
}

host_ready() {  # the host started: the defaults of a fresh store are there
  wait_for 60 '.data.defaults["key-detect"] == "tq.vorel.builtin.dsp"' processors:settings '[]'
}

track_id() { answer_value '.data[0].id' "$(ipc library:list '[]')"; }

case_end_to_end() {
  sox -q -n -r 44100 -c 1 -b 16 "$tracks/Song.wav" synth 3 sine 440
  install_standin '["--polls-to-done","2","--bpm","97"]'
  start
  check "host started with the built-in defaults" host_ready
  local settings
  settings="$(ipc processors:settings '[]')"
  check "the stand-in is listed first, then the four built-in rows" \
    answer --arg id "$plugin_id" '.data.providers | map(.id) | .[0] == $id and length == 5 and
      (.[1:] | all(startswith("tq.vorel.builtin.")))' "$settings"
  check "the stand-in needs an acknowledgement" \
    answer '.data.providers[0] | .requiresAcknowledgement and (.acknowledged | not) and
      .legalStatus == "evaluation-only" and .capabilities == ["bpm-detect","key-detect"]' \
    "$settings"

  local refused
  refused="$(ipc processors:set-default "[\"bpm-detect\",\"$plugin_id\"]")"
  check "set-default refused before the acknowledgement" \
    answer '.ok == false and .error == "processor acknowledgement is required before private evaluation"' \
    "$refused"
  check "acknowledge" answer --arg id "$plugin_id" '.ok and .data.acknowledgements[$id].upstreamRevision == "r1"' \
    "$(ipc processors:acknowledge "[\"$plugin_id\"]")"
  check "set-default accepted after it" \
    answer --arg id "$plugin_id" '.ok and .data.defaults["bpm-detect"] == $id' \
    "$(ipc processors:set-default "[\"bpm-detect\",\"$plugin_id\"]")"

  local id audio
  id="$(track_id)"
  audio="$tracks/$id/audio.wav"
  check "the imported track has its audio" test -f "$audio"
  check "analyze answers null" answer '.ok and .data == null' "$(ipc processors:analyze "[\"$id\"]")"
  check "one job per default provider" wait_store 60 --arg id "$id" \
    '[.jobs[] | select(.trackId == $id)] | length == 2'
  check "both results stored" wait_for 60 '.data | length == 2' processors:results "[\"$id\"]"
  local digest results
  digest="$(sha256sum "$audio" | cut -c1-64)"
  results="$(ipc processors:results "[\"$id\"]")"
  check "results carry sha256sum's digest and the two providers" \
    answer --arg d "$digest" --arg p "$plugin_id" \
    '(.data | all(.sourceSha256 == $d)) and ([.data[] | select(.pluginId == $p)][0].value.bpm == 97) and
     ([.data[] | select(.pluginId == "tq.vorel.builtin.dsp")][0].capability == "key-detect")' \
    "$results"
  check "the jobs are done" wait_store 60 '[.jobs[] | .status] | all(. == "done")'
  local detail
  detail="$(ipc library:detail "[\"$id\",false]")"
  check "library:detail answers the stored results and the jobs, last, and no detected facts" \
    answer --argjson r "$(jq -c .data <<<"$results")" \
    '.ok and (.data | keys_unsorted[-2:] == ["processorResults", "processorJobs"]) and
     .data.processorResults == $r and (.data.processorJobs | length == 2) and
     (.data.processorJobs | all(.status == "done")) and (.data.track | has("detected") | not)' \
    "$detail"
  check "library:list shows the detected tempo on the track" \
    answer --arg id "$id" '.ok and ([.data[] | select(.id == $id)][0].detected.bpm == 97)' \
    "$(ipc library:list '[]')"

  ipc processors:analyze "[\"$id\"]" >/dev/null
  sleep 0.5
  check "a second analyze makes no job" answer '.jobs | length == 2' "$(<"$store_file")"

  sox -q -n -r 44100 -c 1 -b 16 "$work/new.wav" synth 2 sine 330
  cp "$work/new.wav" "$audio"
  digest="$(sha256sum "$audio" | cut -c1-64)"
  ipc processors:analyze "[\"$id\"]" >/dev/null
  check "rewritten audio: new jobs with the new digest" \
    wait_store 60 --arg d "$digest" '[.jobs[] | select(.sourceSha256 == $d)] | length == 2'

  check "and they are done" wait_store 60 '[.jobs[] | .status] | all(. == "done")'
  local report
  report="$(ipc processors:benchmark "[\"$id\",[\"tq.vorel.builtin.dsp\",\"$plugin_id\"]]")"
  check "a benchmark run with two queued jobs" \
    answer '.ok and (.data.jobs | length == 2) and (.data.providers | length == 2)' "$report"
  check "the benchmark lists earlier results at once" answer '.data.results | length >= 1' "$report"
  sleep 0.01
  ipc processors:benchmark "[\"$id\",[\"$plugin_id\",\"tq.vorel.builtin.dsp\"]]" >/dev/null
  check "benchmarks newest first" \
    answer '.ok and (.data | length == 2) and (.data[0].createdAt >= .data[1].createdAt) and
      (.data[0].providers[0].id != "tq.vorel.builtin.dsp")' "$(ipc processors:benchmarks '[]')"

  # A provider without a detector in this build fails; retry queues it again.
  ipc processors:acknowledge '["tq.vorel.builtin.essentia"]' >/dev/null
  check "essentia as the tempo default" \
    answer '.ok' "$(ipc processors:set-default '["bpm-detect","tq.vorel.builtin.essentia"]')"
  ipc processors:analyze "[\"$id\"]" >/dev/null
  check "its job ends in error" wait_store 60 \
    '[.jobs[] | select(.pluginId == "tq.vorel.builtin.essentia" and .status == "error")] | length == 1'
  local before
  before="$(answer_value '[.jobs[] | select(.pluginId == "tq.vorel.builtin.essentia")][0].updatedAt' "$(<"$store_file")")"
  check "retry answers null" answer '.ok and .data == null' "$(ipc processors:retry "[\"$id\",\"bpm-detect\"]")"
  check "the failed job ran again" wait_store 60 --argjson b "$before" \
    '[.jobs[] | select(.pluginId == "tq.vorel.builtin.essentia")][0] | .updatedAt > $b and .status == "error"'

  # The argument table.
  local args expect
  while IFS='|' read -r verb args expect; do
    check "$verb $args" answer "$expect" "$(ipc "$verb" "$args")"
  done <<'TABLE'
processors:results|[]|.ok and .data == []
processors:retry|["x","tempo"]|.ok and .data == null
processors:retry|["x"]|.ok and .data == null
processors:detail|[null]|.ok and .data == null
processors:detail|["tq.vorel.builtin.dsp"]|.ok and .data.codeLicense != null and .data.author != null and .data.evaluation != null
processors:detail|["tq.test.standin"]|.ok and .data.authorUrl == "https://example.test" and .data.runtime == "native-sidecar"
processors:set-default|["bpm-detect",""]|.ok and (.data.defaults | has("bpm-detect") | not)
processors:set-default|["bpm-detect","tq.vorel.builtin.dsp"]|.ok and .data.defaults["bpm-detect"] == "tq.vorel.builtin.dsp"
processors:set-default|["bpm-detect",null]|.ok and (.data.defaults | has("bpm-detect") | not)
processors:set-default|["bpm-detect",false]|.ok and (.data.defaults | has("bpm-detect") | not)
processors:set-default|["bpm-detect",0]|.ok and (.data.defaults | has("bpm-detect") | not)
processors:set-default|["bpm-detect"]|.ok and (.data.defaults | has("bpm-detect") | not)
processors:set-default|["bpm-detect",1]|.ok == false and .error == "selected processor is unavailable for this capability"
processors:set-default|["bpm-detect",true]|.ok == false and .error == "selected processor is unavailable for this capability"
processors:set-default|["tempo","x"]|.ok == false and .error == "selected processor is unavailable for this capability"
processors:set-default|["tempo",null]|.ok and .data.defaults["key-detect"] == "tq.vorel.builtin.dsp"
processors:set-default|["key-detect","tq.vorel.builtin.musictempo"]|.ok == false and .error == "selected processor is unavailable for this capability"
processors:acknowledge|["nobody"]|.ok == false and .error == "processor is unavailable"
processors:benchmark|["x","y"]|.ok == false and .error == "choose at least two different installed providers to benchmark"
TABLE
  stop
}

case_faults() {
  sox -q -n -r 44100 -c 1 -b 16 "$tracks/Song.wav" synth 1 sine 440
  local counts="$work/counts.json"
  install_standin "[\"--fault\",\"running-forever\",\"--count-file\",\"$counts\"]"
  start VOREL_TEST_ANALYSIS_DEADLINE_MS=1500
  check "host started" host_ready
  check "the stand-in acknowledged" answer_ok processors:acknowledge "[\"$plugin_id\"]"
  check "the stand-in detects tempo" answer_ok processors:set-default "[\"bpm-detect\",\"$plugin_id\"]"
  check "no key detection" answer_ok processors:set-default '["key-detect",""]'
  local id
  id="$(track_id)"
  check "the track is analysed" answer_ok processors:analyze "[\"$id\"]"
  check "after three starts the job is in error" wait_store 60 \
    '.jobs[0] | .status == "error" and .attempts == 3 and .error.code == "host_error"'
  check "one cancel at each deadline" answer '.["POST /v1/jobs/{id}/cancel"] == 3 and .["POST /v1/process"] == 3' "$(<"$counts")"
  stop

  # A sidecar that exits during the job: a host error, retried, then error.
  install_standin '["--fault","exit-mid-job"]'
  start
  check "host restarted" wait_for 60 '.data.defaults["bpm-detect"] == "tq.test.standin"' processors:settings '[]'
  check "retry answers null" answer '.ok and .data == null' "$(ipc processors:retry "[\"$id\",\"bpm-detect\"]")"
  check "the lost sidecar is a host error" wait_store 60 \
    '.jobs[0] | .status == "error" and .attempts == 3 and .error.code == "host_error" and
     .error.message == "processor host could not complete analysis"'
  stop

  # A paused queue holding a pending take: no job starts; after resume the
  # take runs, then the job.
  install_standin "[\"--count-file\",\"$counts\"]"
  rm -f "$counts"
  start VOREL_TEST_TAKE_MS=300
  check "host restarted for the queue rows" \
    wait_for 60 '.data.defaults["bpm-detect"] == "tq.test.standin"' processors:settings '[]'
  ipc queue:pause '[]' >/dev/null
  check "a pending take" answer '.data.pendingCount == 1' \
    "$(ipc queue:enqueue '[{"prompt":"a song","durationSec":30,"preset":"turbo"}]')"
  check "retry answers null" answer '.ok and .data == null' "$(ipc processors:retry "[\"$id\",\"bpm-detect\"]")"
  sleep 2
  check "no job starts behind the pending take" \
    answer '.jobs[0].status == "queued" and .jobs[0].attempts == 0' "$(<"$store_file")"
  # The stand-in writes its count file when it starts, so no file is no start;
  # the one start counted after the resume shows the file is read right.
  no_start_yet() { [ ! -e "$counts" ] || answer '(.["POST /v1/process"] // 0) == 0' "$(<"$counts")"; }
  check "the stand-in got no start" no_start_yet
  ipc queue:resume '[]' >/dev/null
  check "after resume the job runs" wait_store 60 '.jobs[0].status == "done"'
  check "the stand-in got one start, after the resume" answer '.["POST /v1/process"] == 1' "$(<"$counts")"
  stop

  # The track removed while its job runs: one cancel, the job cancelled,
  # the track gone.
  install_standin "[\"--fault\",\"running-forever\",\"--count-file\",\"$counts\"]"
  rm -f "$counts"
  start
  check "host restarted for the removal" \
    wait_for 60 '.data.defaults["bpm-detect"] == "tq.test.standin"' processors:settings '[]'
  # New audio makes a new job.
  sox -q -n -r 44100 -c 1 -b 16 "$work/new.wav" synth 1 sine 330
  cp "$work/new.wav" "$tracks/$id/audio.wav"
  check "analyze answers null" answer '.ok and .data == null' "$(ipc processors:analyze "[\"$id\"]")"
  check "the job runs" wait_store 30 '[.jobs[] | select(.status == "running")] | length == 1'
  local job
  job="$(answer_value '[.jobs[] | select(.status == "running")][0].id' "$(<"$store_file")")"
  check "library:remove answers" answer '.ok' "$(ipc library:remove "[\"$id\"]")"
  # The removal's cancel, then the scheduler's at the job's next check.
  check "the cancels reached the stand-in" wait_for_file 60 '.["POST /v1/jobs/{id}/cancel"] == 2' "$counts"
  check "the job is cancelled" wait_store 60 --arg j "$job" \
    '[.jobs[] | select(.id == $j)] | length == 1 and .[0].status == "cancelled"'
  sleep 0.6
  check "no further cancel" answer '.["POST /v1/jobs/{id}/cancel"] == 2' "$(<"$counts")"
  check "the track is gone" answer --arg id "$id" '.ok and all(.data[]; .id != $id)' "$(ipc library:list '[]')"
  check "its folder is gone" test ! -e "$tracks/$id"
  stop
}

wait_for_file() {  # wait_for_file <seconds> <filter> <file>
  local until=$((SECONDS + $1)) late
  while :; do
    late=$((SECONDS >= until))
    answer "$2" "$(cat "$3" 2>/dev/null)" 2>/dev/null && return 0
    [ "$late" = 1 ] && break
    sleep 0.2
  done
  cat "$3" >&2
  return 1
}

case_crash() {
  sox -q -n -r 44100 -c 1 -b 16 "$tracks/Song.wav" synth 1 sine 440
  install_standin '["--polls-to-done","30"]'
  start
  check "host started" host_ready
  check "the stand-in acknowledged" answer_ok processors:acknowledge "[\"$plugin_id\"]"
  check "the stand-in detects tempo" answer_ok processors:set-default "[\"bpm-detect\",\"$plugin_id\"]"
  check "no key detection" answer_ok processors:set-default '["key-detect",""]'
  local id
  id="$(track_id)"
  check "the track is analysed" answer_ok processors:analyze "[\"$id\"]"
  check "the job runs" wait_store 30 '.jobs[0].status == "running"'
  kill -KILL -- "-$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  start
  check "after the restart the job carries the interruption" wait_store 30 \
    '.jobs[0].error == {"code":"interrupted","message":"Vorel closed during analysis","retryable":true}'
  check "then it is done" wait_store 60 '.jobs[0].status == "done"'

  # Acknowledged changes survive SIGKILL at random moments.
  local round answer
  for round in 1 2 3 4 5; do
    answer="$(ipc processors:set-default "[\"key-detect\",\"tq.vorel.builtin.dsp\"]")"
    answer="$(ipc processors:set-default "[\"bpm-detect\",$([ $((round % 2)) = 0 ] && echo '""' || echo '"tq.vorel.builtin.dsp"')]")"
    local acked=false
    answer '.ok == true' "$answer" && acked=true
    check "round $round: the change is acknowledged" test "$acked" = true
    sleep "0.0$((RANDOM % 9))"
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    check "round $round: the store parses" answer . "$(<"$store_file")"
    if [ "$acked" = true ]; then
      if [ $((round % 2)) = 0 ]; then
        check "round $round: the removal is kept" answer '.settings.defaults | has("bpm-detect") | not' "$(<"$store_file")"
      else
        check "round $round: the default is kept" answer '.settings.defaults["bpm-detect"] == "tq.vorel.builtin.dsp"' "$(<"$store_file")"
      fi
    fi
    start
    check "round $round: restarted" host_ready
  done
  check "no store was set aside" bash -c "! ls '$profile/Vorel' | grep -q corrupt"
  stop
}

case_bad_input() {
  local data="$profile/Vorel"
  mkdir -p "$data"
  # A refused store beside an earlier set-aside one: set aside with its own
  # stamp, the earlier one kept, the store fresh with the built-in defaults.
  printf '{"version":2,"jobs":[{"status":"paused"}],"results":[]}' >"$store_file"
  printf 'older' >"$data/processor-jobs.json.corrupt-20000101T000000Z"
  start
  check "fresh after the set-aside" host_ready
  check "the earlier set-aside file is kept" grep -q older "$data/processor-jobs.json.corrupt-20000101T000000Z"
  check "the refused store was set aside once more" \
    test "$(ls "$data" | grep -c '^processor-jobs.json.corrupt-')" = 2
  stop

  # A folder where the temporary file goes: every change answers the error.
  mkdir "$store_file.tmp"
  start
  check "a change answers the save error" \
    wait_for 60 '.ok == false and .error == "Is a directory"' processors:set-default '["bpm-detect",""]'
  stop
  rmdir "$store_file.tmp"

  # The store file itself a folder: reads and changes answer the read error
  # (never choices the user did not make), the folder stays; once it is gone
  # the next call reads the store again.
  rm -f "$store_file"
  mkdir "$store_file"
  start
  local unreadable='.ok == false and .error == "could not read processor-jobs.json: Is a directory"'
  check "a change answers the read error" \
    wait_for 60 "$unreadable" processors:set-default '["bpm-detect",""]'
  check "reads answer the read error" answer "$unreadable" "$(ipc processors:settings '[]')"
  check "the folder stays" test -d "$store_file"
  rmdir "$store_file"
  check "the next read reads the store again" \
    answer '.ok and (.data.providers | length == 4)' "$(ipc processors:settings '[]')"
  stop
}

"case_$case_name"
exit $((failures > 0))
