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

start_core() {
  out="$work/out.$RANDOM"
  : >"$work/err"
  headless_core "$out" "$work/err" VOREL_PLUGINS_DIR="$plugins" VOREL_TRACKS_DIR="$tracks" \
    "$vorel" --headless --profile-dir "$work/profile"
}

stop_core() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

ipc() { # ipc <verb> <json args>
  curl -s --max-time 60 -X POST -H 'content-type: application/json' \
    -H "authorization: Bearer $token" --data "$2" "$url/v1/ipc/$1"
}

# wait_ready: the snapshot until the separator's probe is ready.
wait_ready() {
  for _ in $(seq 1 200); do
    snap="$(ipc stems:snapshot '[]')"
    jq -e '.data.providers[0].ready == true' <<<"$snap" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_final <track>: stems:track until the job is done, error or cancelled.
wait_final() {
  for _ in $(seq 1 600); do
    view="$(ipc stems:track "[\"$1\"]")"
    jq -e '.data.job.status | IN("done","error","cancelled")' <<<"$view" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# same_as_node <file>: the text equals node's JSON.stringify(JSON.parse(t), null, 2).
same_as_node() {
  node -e 'const fs=require("fs");const t=fs.readFileSync(process.argv[1],"utf8");
    process.exit(JSON.stringify(JSON.parse(t),null,2)===t?0:1)' "$1"
}

db_close() { # db_close <a> <b> <tolerance>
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
  id="$(ipc library:list '[]' | jq -r '.data[0].id')"
  local audio="$tracks/$id/audio.wav"
  check "the loose WAV became a track" test -f "$audio"
  check "the separator becomes ready" wait_ready
  check "snapshot: Standard with four roles" jq -e '.data.providers[0] |
    .label == "Standard" and .model == "htdemucs" and .id == "'"$plugin_id"'" and
    .stems == ["stem.vocals","stem.drums","stem.bass","stem.other"]' <<<"$snap" >/dev/null

  local split
  split="$(ipc stems:split "[\"$id\"]")"
  check "split answers a queued job" jq -e '.ok == true and (.data.job.status | IN("queued","running")) and .data.job.backend == "auto"' <<<"$split" >/dev/null
  check "the split ends" wait_final "$id"
  check "the job is done at 1" jq -e '.data.job.status == "done" and .data.job.progress == 1 and .data.job.stage == "done"' <<<"$view" >/dev/null
  local set_id
  set_id="$(jq -r '.data.sets[0].id' <<<"$view")"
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
      check "drums measure 120 BPM" jq -e ".files[$i].measured.bpm.value | . >= 118.8 and . <= 121.2" "$record" >/dev/null
    else
      check "$role has a key" jq -e ".files[$i].measured.key.pitchClass | type == \"string\"" "$record" >/dev/null
    fi
    curl -s --max-time 30 -H "authorization: Bearer $token" -o "$work/served" \
      "$url/v1/media/stem/$id/$set_id/$role"
    check "media route serves $role" cmp -s "$work/served" "$f"
  done
  check "record order is vocals, drums, bass, other" \
    jq -e '[.files[].role] == ["stem.vocals","stem.drums","stem.bass","stem.other"]' "$record" >/dev/null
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
  check "remove answers no sets" jq -e '.ok == true and .data.sets == []' <<<"$removed" >/dev/null
  check "the set folder is gone" test ! -e "$folder"
  check "a second remove is refused" jq -e '.error == "stem set is unavailable"' \
    <<<"$(ipc stems:remove "[\"$id\", \"$set_id\"]")" >/dev/null
  check "a wrong-typed argument reads as the empty id" \
    jq -e '.ok == true and .data.sets == [] and (.data | has("job") | not)' <<<"$(ipc stems:track '[5]')" >/dev/null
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
  got="$(jq -r '.data.job.error // .data.job.status' <<<"$view")"
  [ "$got" = "$2" ] || fail "$1: got '$got', want '$2'"
  [ "$(jq '.data.sets | length' <<<"$view")" = 0 ] || fail "$1: a set was left"
  [ -z "$(ls -A "$tracks/$id/stems/.staging" 2>/dev/null)" ] || fail "$1: staging was left"
  : >"$faults"
}

case_faults() {
  install_separator --step-ms 20
  make_track 4
  # A failed health check: shown "Starting", no split.
  echo health-503 >"$faults"
  start_core
  id="$(ipc library:list '[]' | jq -r '.data[0].id')"
  for _ in $(seq 1 100); do
    ipc stems:snapshot '[]' | jq -e '.ok' >/dev/null && break
    sleep 0.1
  done
  check "failed health shows Starting" jq -e '.data.providers[0] | .label == "Starting" and .ready == false' \
    <<<"$(ipc stems:snapshot '[]')" >/dev/null
  check "split without a ready separator" \
    jq -e '.ok == false and .error == "No stem separator is installed. Install one from Plugins." and (has("code") | not)' \
    <<<"$(ipc stems:split "[\"$id\"]")" >/dev/null
  stop_core
  : >"$faults"
  start_core
  check "the separator becomes ready" wait_ready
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
  # A healthy split still works after the table.
  ipc stems:split "[\"$id\"]" >/dev/null
  check "a clean split after the faults" wait_final "$id"
  check "it is done" jq -e '.data.job.status == "done" and (.data.sets | length) == 1' <<<"$view" >/dev/null
  stop_core
}

"case_$case_name"
exit $((failures > 0))
