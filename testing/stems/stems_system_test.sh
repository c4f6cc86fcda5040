#!/usr/bin/env bash
# Stem separation through the headless program and real peers.
# Usage: stems_system_test.sh <case> <vorel> <source dir>
set -uo pipefail

case_name="$1"
vorel="$2"
src="$3"

# shellcheck source=../support/system_test.sh
. "$(dirname "$0")/../support/system_test.sh" stems-system

plugin_id="tq.test.stems"
plugins="$work/plugins"
tracks="$work/tracks"
faults="$work/faults"
counts="$work/counts.json"
: >"$faults"

# install_separator [stand-in switches...]: the stand-in as an installed
# processor plugin declaring "stem-split".
install_separator() {
  local dir="$plugins/$plugin_id/1.0.0"
  mkdir -p "$dir"
  cp "$src/testing/standins/stem_separator_standin.py" "$dir/"
  local args
  args="$(printf '%s\n' --fault-file "$faults" --count-file "$counts" "$@" | jq -R . | jq -sc .)"
  cat >"$dir/manifest.json" <<JSON
{"id":"$plugin_id","name":"Test Separator","version":"1.0.0","kind":"processor",
 "hostMinVersion":"0.0.1","capabilities":["stem-split"],"assets":[],"license":"MIT",
 "author":{"name":"t"},"executable":{"bin":"stem_separator_standin.py","args":$args}}
JSON
  echo 1.0.0 >"$plugins/$plugin_id/current.txt"
}

# make_track <seconds>: a 120 BPM click over an A minor chord, 44.1 kHz
# 16-bit stereo, left loose in the tracks folder.
make_track() {
  mkdir -p "$tracks"
  local beats=$(($1 * 2))
  sox -q -n -r 44100 -c 2 -b 16 "$work/click.wav" synth 0.015 whitenoise gain -3 \
    pad 0 0.485 repeat $((beats - 1))
  sox -q -n -r 44100 -c 2 -b 16 "$work/chord.wav" synth "$1" sine 220 sine 261.63 sine 329.63 gain -14
  sox -q -m "$work/click.wav" "$work/chord.wav" "$tracks/Split Me.wav" trim 0 "$1"
}

# start_core [NAME=VALUE...] [tracer...]: the test build of the program,
# its job listener writing to $listener.
listener="$work/listener.log"
start_core() {
  out="$work/out.$RANDOM"
  : >"$work/err"
  headless_core "$out" "$work/err" VOREL_PLUGINS_DIR="$plugins" VOREL_TRACKS_DIR="$tracks" \
    VOREL_TEST_STEM_LISTENER_LOG="$listener" "$@" "$vorel" --headless --profile-dir "$work/profile"
}

stop_core() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

ipc() { # ipc <verb> <json args>
  curl -s --max-time 60 -X POST -H 'content-type: application/json' \
    -H "authorization: Bearer $token" --data "$2" "$url/v1/ipc/$1"
}

# wait_ready [tries]: the snapshot (every 0.1 s) until the separator's probe is ready.
wait_ready() {
  for _ in $(seq 1 "${1:-200}"); do
    snap="$(ipc stems:snapshot '[]')"
    answer '.data.providers[0].ready == true' "$snap" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_final <track>: stems:track until the job is done, error or cancelled.
wait_final() {
  for _ in $(seq 1 600); do
    view="$(ipc stems:track "[\"$1\"]")"
    answer '.data.job.status | IN("done","error","cancelled")' "$view" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_running <track> [stages]: until the stand-in reports one of its own
# stages (given as a jq list; it has read the track once past "loading").
wait_running() {
  local stages="${2:-[\"loading\",\"separating\",\"writing\"]}"
  for _ in $(seq 1 300); do
    view="$(ipc stems:track "[\"$1\"]")"
    answer --argjson s "$stages" '.data.job.status == "running" and (.data.job.stage as $g | $s | index($g))' \
      "$view" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

count_of() { answer_value --arg r "$1" '.[$r] // 0' "$(<"$counts")"; }

no_staging() { test -z "$(ls -A "$tracks/$1/stems/.staging" 2>/dev/null)"; }

# listener_sequence <log>: queued, "decoding" at 0, the stand-in's stages at
# rising progress up to 0.95, "verifying" at 0.96, done at 1.
listener_sequence() {
  awk '
    NR == 1 { ok = ($1 " " $2 " " $3 == "queued queued 0.0000"); next }
    NR == 2 { ok = ok && ($1 " " $2 " " $3 == "running decoding 0.0000"); next }
    { lines[++n] = $1 " " $2 " " $3; st[n] = $1; sg[n] = $2; pr[n] = $3 }
    END {
      if (n < 3) exit 1
      ok = ok && lines[n] == "done done 1.0000" && lines[n - 1] == "running verifying 0.9600"
      last = 0; mid = 0
      for (i = 1; i <= n - 2; i++) {
        ok = ok && st[i] == "running" && sg[i] ~ /^(queued|loading|separating|writing)$/
        ok = ok && pr[i] + 0 <= 0.95 && pr[i] + 0 >= last
        last = pr[i] + 0; if (sg[i] != "queued") mid++
      }
      exit !(ok && mid > 0)
    }' "$1"
}

# same_as_node <file>: the text equals node's JSON.stringify(JSON.parse(t), null, 2).
same_as_node() {
  node -e 'const fs=require("fs");const t=fs.readFileSync(process.argv[1],"utf8");
    process.exit(JSON.stringify(JSON.parse(t),null,2)===t?0:1)' "$1"
}

db_close() { # db_close <a> <b> <tolerance>; a missing value is no number
  [[ "$1" =~ ^-?[0-9.] && "$2" =~ ^-?[0-9.] ]] || { echo "db_close: not numbers: '$1' '$2'" >&2; return 1; }
  awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN{d=a-b; if(d<0)d=-d; exit !(d<=t)}'
}

stat_level() { # stat_level <name> <sox stats output>
  grep "^$1" <<<"$2" | awk '{print $4}'
}

case_end_to_end() {
  install_separator
  make_track 12
  start_core
  local id
  id="$(answer_value '.data[0].id' "$(ipc library:list '[]')")"
  local audio="$tracks/$id/audio.wav"
  check "the loose WAV became a track" test -f "$audio"
  check "the separator becomes ready" wait_ready
  check "snapshot: Standard with four roles" answer '.data.providers[0] |
    .label == "Standard" and .model == "htdemucs" and .id == "'"$plugin_id"'" and
    .stems == ["stem.vocals","stem.drums","stem.bass","stem.other"]' "$snap"

  local split
  split="$(ipc stems:split "[\"$id\"]")"
  check "split answers a queued job" answer '.ok == true and (.data.job.status | IN("queued","running")) and .data.job.backend == "auto"' "$split"
  check "the split ends" wait_final "$id"
  check "the job is done at 1" answer '.data.job.status == "done" and .data.job.progress == 1 and .data.job.stage == "done"' "$view"
  if ! listener_sequence "$listener"; then
    fail "the job listener saw queued, decoding, the stand-in's stages, verifying, done"
    cat "$listener" >&2
  fi
  local set_id
  set_id="$(answer_value '.data.sets[0].id' "$view")"
  local folder="$tracks/$id/stems/$set_id"
  check "set folder exists" test -f "$folder/set.v1.json"
  check "staging folder is empty" test -z "$(ls -A "$tracks/$id/stems/.staging" 2>/dev/null)"
  check "set.v1.json is node's two-space form" same_as_node "$folder/set.v1.json"
  check "stem-jobs.json is node's two-space form" same_as_node "$work/profile/Vorel/stem-jobs.json"

  local record="$folder/set.v1.json"
  local track_dur
  track_dur="$(soxi -D "$audio")"
  local n
  n="$(jq '.files | length' "$record")"
  check "four stems" test "$n" = 4
  local stems=()
  for i in $(seq 0 $((n - 1))); do
    local file role f
    file="$(jq -r ".files[$i].file" "$record")"
    role="$(jq -r ".files[$i].role" "$record")"
    f="$folder/$file"
    stems+=("$f")
    check "$role sha256" test "$(jq -r ".files[$i].sha256" "$record")" = "$(sha256sum "$f" | cut -d' ' -f1)"
    check "$role bytes" test "$(jq -r ".files[$i].bytes" "$record")" = "$(stat -c %s "$f")"
    check "$role rate" test "$(jq -r ".files[$i].sampleRateHz" "$record")" = "$(soxi -r "$f")"
    check "$role channels" test "$(jq -r ".files[$i].channels" "$record")" = "$(soxi -c "$f")"
    check "$role frames" test "$(jq -r ".files[$i].frames" "$record")" = "$(soxi -s "$f")"
    check "$role duration near the track's" db_close "$(soxi -D "$f")" "$track_dur" 0.05
    local st
    st="$(sox "$f" -n stats 2>&1)"
    check "$role peak within 0.1 dB of sox" db_close "$(jq -r ".files[$i].peakDb" "$record")" "$(stat_level "Pk lev dB" "$st")" 0.1
    check "$role rms within 0.1 dB of sox" db_close "$(jq -r ".files[$i].rmsDb" "$record")" "$(stat_level "RMS lev dB" "$st")" 0.1
    if [ "$role" = stem.drums ]; then
      check "drums measure 120 BPM" answer ".files[$i].measured.bpm.value | . >= 118.8 and . <= 121.2" "$(<"$record")"
    else
      check "$role has a key" answer ".files[$i].measured.key.pitchClass | type == \"string\"" "$(<"$record")"
    fi
    curl -s --max-time 30 -H "authorization: Bearer $token" -o "$work/served" \
      "$url/v1/media/stem/$id/$set_id/$role"
    check "media route serves $role" cmp -s "$work/served" "$f"
  done
  check "record order is vocals, drums, bass, other" \
    answer '[.files[].role] == ["stem.vocals","stem.drums","stem.bass","stem.other"]' "$(<"$record")"
  if command -v ffprobe >/dev/null; then
    local d
    d="$(ffprobe -v error -headers "Authorization: Bearer $token"$'\r\n' -show_entries format=duration \
      -of csv=p=0 "$url/v1/media/stem/$id/$set_id/stem.vocals")"
    check "ffprobe gives soxi's duration" db_close "$d" "$(soxi -D "${stems[0]}")" 0.001
  fi
  local mix=()
  for f in "${stems[@]}"; do mix+=(-v 1 "$f"); done
  local residual
  residual="$(stat_level "RMS lev dB" "$(sox -m "${mix[@]}" -v -1 "$audio" -n stats 2>&1)")"
  check "stems add back below -60 dBFS" awk -v r="$residual" 'BEGIN{exit !(r < -60)}'
  check "residualDb is sox's residual" db_close "$(jq -r .residualDb "$record")" "$residual" 0.01

  local removed
  removed="$(ipc stems:remove "[\"$id\", \"$set_id\"]")"
  check "remove answers no sets" answer '.ok == true and .data.sets == []' "$removed"
  check "the set folder is gone" test ! -e "$folder"
  check "a second remove is refused" answer '.error == "stem set is unavailable"' \
    "$(ipc stems:remove "[\"$id\", \"$set_id\"]")"
  check "a wrong-typed argument reads as the empty id" \
    answer '.ok == true and .data.sets == [] and (.data | has("job") | not)' "$(ipc stems:track '[5]')"
  stop_core
}

# row <fault> <expected error>: one split under the fault; the job's error,
# and no set or staging left.
row() {
  echo "$1" >"$faults"
  ipc stems:split "[\"$id\"]" >/dev/null
  if ! wait_final "$id"; then
    fail "$1: the split did not end"
    return
  fi
  local got
  got="$(answer_value '.data.job.error // .data.job.status' "$view")"
  [ "$got" = "$2" ] || fail "$1: got '$got', want '$2'"
  [ "$(jq '.data.sets | length' <<<"$view")" = 0 ] || fail "$1: a set was left"
  [ -z "$(ls -A "$tracks/$id/stems/.staging" 2>/dev/null)" ] || fail "$1: staging was left"
  : >"$faults"
}

case_faults() {
  make_track 4
  # A separator installed while the Core runs and failing its health check:
  # shown "Starting", no split; healthy again, it is started and used
  # without a restart of the Core.
  start_core
  id="$(answer_value '.data[0].id' "$(ipc library:list '[]')")"
  for _ in $(seq 1 600); do
    answer '.ok' "$(ipc stems:snapshot '[]')" 2>/dev/null && break
    sleep 0.1
  done
  echo health-503 >"$faults"
  install_separator --step-ms 20
  check "failed health shows Starting" answer '.data.providers[0] | .label == "Starting" and .ready == false' \
    "$(ipc stems:snapshot '[]')"
  check "split without a ready separator" \
    answer '.ok == false and .error == "No stem separator is installed. Install one from Plugins." and (has("code") | not)' \
    "$(ipc stems:split "[\"$id\"]")"
  : >"$faults"
  check "the separator becomes ready without a restart" wait_ready 1800
  row start-refused "stem processor refused the job: no GPU memory"
  row start-empty-200 "stem processor HTTP 200"
  row start-other-jobid "stem processor HTTP 200"
  row poll-404 "stem processor lost the job"
  row poll-not-json "stem processor returned an invalid state: state: expected an object"
  row poll-bad-progress "stem processor returned an invalid state: progress: expected 0..1"
  row poll-error "the model ran out of memory"
  row poll-cancelled "cancelled"
  row done-repeated-role "stem processor returned an invalid state: outputs[1]: duplicate role or file"
  row done-upper-path "stem processor returned an invalid state: outputs[0].path: expected a bare lower-case .wav file name"
  row done-frames-0 "stem processor returned an invalid state: metrics.frames: out of range"
  row stage-undeclared "processor wrote an undeclared file"
  row stage-missing "declared stem file is missing"
  row stage-link "declared stem file is missing"
  row stage-44-bytes "stem file size is out of range"
  row stage-48k "stem sample rate differs from the track"
  row stage-3-channels "stem channel count is unsupported"
  row stage-longer "stem duration differs from the track"
  row stage-swap-link-after-done "declared stem file is missing"

  # Mid-split: cancel, a separator update, the audio rewritten.
  echo slow >"$faults"
  ipc stems:split "[\"$id\"]" >/dev/null
  check "slow split runs" wait_running "$id"
  local before answer
  before="$(count_of "POST /v2/jobs/{id}/cancel")"
  answer="$(ipc stems:cancel "[\"$id\"]")"
  check "cancel mid-split answers once the job is cancelled" \
    answer '.ok == true and .data.job.status == "cancelled"' "$answer"
  check "one cancel reached the separator" test "$(($(count_of "POST /v2/jobs/{id}/cancel") - before))" = 1
  check "no staging after the cancel" no_staging "$id"

  ipc stems:split "[\"$id\"]" >/dev/null
  check "slow split runs again" wait_running "$id"
  answer="$(ipc test:begin-stem-update "[\"$plugin_id\"]")"
  check "the update guard is taken" answer '.ok == true' "$answer"
  check "the running split was let go before the guard answered" \
    answer '.data.job.status == "cancelled"' "$(ipc stems:track "[\"$id\"]")"
  check "a split during the update is refused" \
    answer '.ok == false and .error == "That stem separator is being updated. Try again shortly."' \
    "$(ipc stems:split "[\"$id\"]")"
  ipc test:end-stem-update '[]' >/dev/null

  ipc stems:split "[\"$id\"]" >/dev/null
  check "slow split has read the track" wait_running "$id" '["separating","writing"]'
  sox -q "$tracks/$id/audio.wav" "$work/louder.wav" gain -1
  cat "$work/louder.wav" >"$tracks/$id/audio.wav"
  check "the rewritten split ends" wait_final "$id"
  check "a track rewritten mid-split" \
    answer '.data.job.error == "The track audio changed during separation." and .data.sets == []' "$view"
  check "no staging after the rewrite" no_staging "$id"
  : >"$faults"

  # A healthy split still works after the table.
  ipc stems:split "[\"$id\"]" >/dev/null
  check "a clean split after the faults" wait_final "$id"
  check "it is done" answer '.data.job.status == "done" and (.data.sets | length) == 1' "$view"

  # The track removed mid-split: the removal waits for the worker, then
  # its jobs are gone.
  echo slow >"$faults"
  ipc stems:split "[\"$id\"]" >/dev/null
  check "slow split runs before the removal" wait_running "$id"
  before="$(count_of "POST /v2/jobs/{id}/cancel")"
  check "library:remove mid-split" answer '.ok == true' "$(ipc library:remove "[\"$id\"]")"
  check "the removal cancelled the split once" test "$(($(count_of "POST /v2/jobs/{id}/cancel") - before))" = 1
  check "the track's jobs are gone from stem-jobs.json" \
    answer --arg t "$id" '[.jobs[] | select(.trackId == $t)] == []' "$(<"$work/profile/Vorel/stem-jobs.json")"
  check "the track folder is gone" test ! -e "$tracks/$id"
  check "the track view has no job" answer '.data | has("job") | not' "$(ipc stems:track "[\"$id\"]")"
  : >"$faults"
  stop_core
}

# collect_events <file>: every /v1/events frame, one a line, after a first
# "connected" line.
collect_events() {
  /usr/bin/python3 - "$url" "$token" "$1" <<'PY' &
import asyncio, sys, websockets
async def main():
    url = sys.argv[1].replace("http://", "ws://") + "/v1/events"
    async with websockets.connect(url, subprotocols=["vorel.v1", "vorel.bearer." + sys.argv[2]]) as ws:
        with open(sys.argv[3], "a") as f:
            f.write("connected\n"); f.flush()
            while True:
                f.write(await ws.recv() + "\n"); f.flush()
asyncio.run(main())
PY
  collector=$!
  pids+=("$collector")
  for _ in $(seq 1 100); do
    grep -q connected "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

stems_text="Generation is paused while stems are split on the GPU. It is back in a moment."

# holds_seen <frames> <from line>: a resource:state frame with the stems hold.
holds_seen() {
  answer --arg d "$stems_text" -s \
    'any(.[]; .channel == "resource:state" and .payload.state == "engine-mutation" and .payload.detail == $d)' \
    "$(tail -n +"$2" "$1" | grep -v '^connected$')" 2>/dev/null
}

# wait_hold_frame <frames>: the collector may write the frame a little late.
wait_hold_frame() {
  for _ in $(seq 1 100); do
    holds_seen "$1" 1 && return 0
    sleep 0.05
  done
  return 1
}

# released_after_hold <frames>: after the last hold frame, one without it.
released_after_hold() {
  answer --arg d "$stems_text" -s '
    [.[] | select(.channel == "resource:state")] as $s
    | ([$s | to_entries[] | select(.value.payload.detail == $d) | .key] | max) as $h
    | $h != null and any($s[($h + 1):][]; .payload.detail != $d)' "$(grep -v '^connected$' "$1")" 2>/dev/null
}

case_gpu_hold() {
  install_separator --step-ms 20
  make_track 4
  start_core VOREL_TEST_TAKE_MS=60000
  local frames="$work/frames"
  check "the events socket connects" collect_events "$frames"
  id="$(answer_value '.data[0].id' "$(ipc library:list '[]')")"
  check "the separator becomes ready" wait_ready

  # Backend "auto": the split holds the GPU, generation is refused meanwhile.
  echo slow >"$faults"
  ipc stems:split "[\"$id\"]" >/dev/null
  check "the auto split runs" wait_running "$id"
  check "a resource:state frame shows the stems hold" wait_hold_frame "$frames"
  check "queue:enqueue is refused with the hold's text" \
    answer --arg d "$stems_text" '.ok == false and .error == $d' \
    "$(ipc queue:enqueue '[{"prompt":"a song","durationSec":30,"preset":"turbo"}]')"
  : >"$faults"
  check "the auto split ends" wait_final "$id"
  check "it is done" answer '.data.job.status == "done"' "$view"
  local released=1
  for _ in $(seq 1 100); do
    released_after_hold "$frames" && { released=0; break; }
    sleep 0.05
  done
  check "a frame without the hold follows" test "$released" = 0

  # Backend "cpu": no hold.
  check "backend cpu is set" answer '.ok == true' "$(ipc stems:set-settings '[{"backend":"cpu"}]')"
  local mark
  mark=$(($(wc -l <"$frames") + 1))
  ipc stems:split "[\"$id\"]" >/dev/null
  check "the cpu split ends" wait_final "$id"
  check "the cpu split is done" answer '.data.job.status == "done" and .data.job.backend == "cpu"' "$view"
  sleep 0.3
  check "no hold frame for a cpu split" eval '! holds_seen "$frames" "$mark"'
  check "the events socket was still open" kill -0 "$collector"

  # A pending take keeps the split queued; a cancel ends it while the take is
  # still pending (the gate never opens while the queue is paused).
  ipc queue:pause '[]' >/dev/null
  check "a pending take" answer '.data.pendingCount == 1' \
    "$(ipc queue:enqueue '[{"prompt":"a song","durationSec":30,"preset":"turbo"}]')"
  ipc stems:split "[\"$id\"]" >/dev/null
  sleep 2.5
  check "the split stays queued behind the take" \
    answer '.data.job.status == "queued"' "$(ipc stems:track "[\"$id\"]")"
  local answer
  answer="$(ipc stems:cancel "[\"$id\"]")"
  check "the queued split is cancelled" answer '.data.job.status == "cancelled"' "$answer"
  check "before the gate opened: the take is still pending" \
    answer '.data.paused == true and .data.pendingCount == 1' "$(ipc queue:snapshot '[]')"
  stop_core
}

# sets_whole <track>: every listed set folder holds its whole record, each
# file matching its sha256; nothing else is a set folder.
sets_whole() {
  local dir="$tracks/$1/stems" ok=0
  [ -d "$dir" ] || return 0
  for f in "$dir"/*/; do
    [ -d "$f" ] || continue
    local rec="$f/set.v1.json"
    if [ ! -f "$rec" ]; then
      echo "set folder without a record: $f" >&2
      ok=1
      continue
    fi
    local n
    n="$(jq '.files | length' "$rec")"
    [ "$n" -ge 1 ] || ok=1
    for i in $(seq 0 $((n - 1))); do
      [ "$(sha256sum "$f/$(jq -r ".files[$i].file" "$rec")" | cut -d' ' -f1)" = \
        "$(jq -r ".files[$i].sha256" "$rec")" ] || { echo "stem $i of $f differs" >&2; ok=1; }
    done
  done
  return $ok
}

# wait_stems_up: until the stem service answers (its store opened).
wait_stems_up() {
  for _ in $(seq 1 200); do
    answer '.ok == true' "$(ipc stems:snapshot '[]')" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

standins_left() { pgrep -f "$plugins/$plugin_id" >/dev/null; }

case_crash() {
  install_separator --step-ms 20
  make_track 4
  start_core
  id="$(answer_value '.data[0].id' "$(ipc library:list '[]')")"
  check "the separator becomes ready" wait_ready
  stop_core

  # SIGKILL mid-split, three times.
  for round in 1 2 3; do
    echo slow >"$faults"
    start_core
    check "round $round: ready" wait_ready
    ipc stems:split "[\"$id\"]" >/dev/null
    check "round $round: the split runs" wait_running "$id"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    local gone=1
    for _ in $(seq 1 100); do
      standins_left || { gone=0; break; }
      sleep 0.05
    done
    check "round $round: no stand-in process is left" test "$gone" = 0
    : >"$faults"
    start_core
    check "round $round: stems start" wait_stems_up
    check "round $round: the job reads interrupted" answer \
      '.data.job.status == "error" and .data.job.error == "Interrupted when Vorel closed. Split again to retry."' \
      "$(ipc stems:track "[\"$id\"]")"
    check "round $round: staging is gone" no_staging "$id"
    stop_core
  done
  start_core
  check "ready after the kills" wait_ready
  ipc stems:split "[\"$id\"]" >/dev/null
  check "a new split after the kills" wait_final "$id"
  check "it is done" answer '.data.job.status == "done" and (.data.sets | length) == 1' "$view"
  ipc stems:remove "[\"$id\", \"$(answer_value '.data.sets[0].id' "$view")\"]" >/dev/null
  stop_core

  # SIGKILL at each point of the promotion: no set or the whole set.
  for point in stems-synced record-written renamed done-saved; do
    start_core VOREL_TEST_STEM_KILL_AT="$point"
    check "$point: ready" wait_ready
    ipc stems:split "[\"$id\"]" >/dev/null
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    check "$point: the Core died there" eval '! kill -0 "$pid" 2>/dev/null'
    wait "$pid" 2>/dev/null
    check "$point: no set or the whole set" sets_whole "$id"
    start_core
    check "$point: stems start" wait_stems_up
    check "$point: listed sets are whole after the restart" sets_whole "$id"
    check "$point: staging is gone after the restart" no_staging "$id"
    local listed on_disk
    listed="$(answer_value '.data.sets | length' "$(ipc stems:track "[\"$id\"]")")"
    on_disk="$(find "$tracks/$id/stems" -mindepth 1 -maxdepth 1 -type d ! -name .staging 2>/dev/null | wc -l)"
    check "$point: every set folder is listed" test "$listed" = "$on_disk"
    for s in $(ipc stems:track "[\"$id\"]" | jq -r '.data.sets[].id'); do
      ipc stems:remove "[\"$id\", \"$s\"]" >/dev/null
    done
    stop_core
  done

  # The order of the promotion's system calls.
  local trace="$work/strace.log"
  start_core strace -f -y -qq -e trace=openat,fsync,fdatasync,rename,renameat,renameat2 -o "$trace"
  check "ready under strace" wait_ready
  ipc stems:split "[\"$id\"]" >/dev/null
  check "the traced split ends" wait_final "$id"
  local job
  job="$(answer_value '.data.job.id' "$view")"
  kill -TERM "$pid" 2>/dev/null
  pkill -TERM -g "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  local stem_syncs record_rename publish stems_sync store_save
  # Calls are matched on their opening: under load strace splits a call that
  # another thread interrupts into "<unfinished ...>" and "resumed" lines.
  stem_syncs="$(grep -n "fsync(.*/.staging/$job/[a-z]*\.wav>" "$trace" | tail -1 | cut -d: -f1)"
  record_rename="$(grep -n "rename.*set\.v1\.json\.tmp" "$trace" | tail -1 | cut -d: -f1)"
  publish="$(grep -n "renameat2(.*\.staging>, \"$job\", .*stems>, \"$job\", RENAME_NOREPLACE" "$trace" | cut -d: -f1)"
  stems_sync="$(grep -n "fsync([0-9]*</.*/$id/stems>" "$trace" | awk -F: -v p="${publish:-0}" '$1 > p {print $1; exit}')"
  store_save="$(grep -n "rename.*stem-jobs\.json\.tmp" "$trace" | tail -1 | cut -d: -f1)"
  check "four stems synced" test "$(grep -c "fsync(.*/.staging/$job/[a-z]*\.wav>" "$trace")" -ge 4
  check "stems and record synced before the publishing rename" \
    test -n "$publish" -a -n "$stem_syncs" -a -n "$record_rename" -a "${stem_syncs:-0}" -lt "${publish:-0}" -a "${record_rename:-0}" -lt "${publish:-0}"
  check "stems folder synced after the rename" test -n "$stems_sync"
  check "the store save comes last" test "${store_save:-0}" -gt "${stems_sync:-999999999}"
}

"case_$case_name"
exit $((failures > 0))
