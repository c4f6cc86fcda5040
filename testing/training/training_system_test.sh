#!/usr/bin/env bash
# Adapter training through the headless program and real peers.
# Usage: training_system_test.sh <case> <vorel> <source dir>
set -uo pipefail

case_name="$1"
vorel="$2"
src="$3"

# shellcheck source=../support/system_test.sh
. "$(dirname "$0")/../support/system_test.sh" training-system

plugin_id="tq.vorel.training.acestep"
plugins="$work/plugins"
songs="$work/songs"
record="$work/record.jsonl"
gate="$work/go"
data="$work/profile/Vorel"

# install_trainer [stand-in switches...]: the stand-in as the training pack
# (a generous health deadline: the 5 s default races a Python start-up under load).
install_trainer() {
  local dir="$plugins/$plugin_id/1.0.0"
  mkdir -p "$dir"
  cp "$src/testing/standins/trainer_standin.py" "$dir/"
  local args
  args="$(printf '%s\n' --stage-ms 100 --record "$record" "$@" | jq -R . | jq -sc .)"
  cat >"$dir/manifest.json" <<JSON
{"id":"$plugin_id","name":"Test Trainer","version":"1.0.0","kind":"training",
 "hostMinVersion":"0.0.1","capabilities":[],"assets":[],"license":"MIT",
 "author":{"name":"t"},"executable":{"bin":"trainer_standin.py","args":$args,"healthTimeoutMs":120000}}
JSON
  echo 1.0.0 >"$plugins/$plugin_id/current.txt"
}

# Two one-second songs and a file the scan passes over.
make_songs() {
  mkdir -p "$songs"
  sox -q -n -r 44100 -c 2 -b 16 "$songs/one.wav" synth 1 sine 220 gain -12
  sox -q -n -r 44100 -c 2 -b 16 "$songs/two.wav" synth 1 sine 330 gain -12
  echo notes >"$songs/notes.txt"
}

# A fake nvidia-smi first on PATH: one card with the memory written in
# $work/vram (total and used, or name and total, as asked), nothing at all
# while that file is missing.
vram="$work/vram"
mkdir -p "$work/bin"
cat >"$work/bin/nvidia-smi" <<SH
#!/bin/sh
[ -f "$vram" ] || exit 0
case "\$*" in
  *memory.total,memory.used*) echo "\$(cat "$vram"), 1200" ;;
  *) echo "Test GPU, \$(cat "$vram")" ;;
esac
exit 0
SH
chmod +x "$work/bin/nvidia-smi"
echo 16384 >"$vram"

start_core() {
  out="$work/out.$RANDOM"
  : >>"$work/err"
  headless_core "$out" "$work/err" PATH="$work/bin:$PATH" VOREL_PLUGINS_DIR="$plugins" VOREL_TEST_TRAINING_POLL_MS=50 \
    VOREL_TEST_TRAINING_GRACE_MS=300 "$@" "$vorel" --headless --profile-dir "$work/profile"
}

stop_core() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

ipc() { # ipc <verb> <json args> (the guard outlasts a stall of the whole machine)
  curl -s --max-time 150 -X POST -H 'content-type: application/json' \
    -H "authorization: Bearer $token" --data "$2" "$url/v1/ipc/$1"
}

# begin_training <name> <categories json>: reserve, scan the songs, start;
# sets scanned (the scan's answer), job (the start answer's data) and job_id.
begin_training() {
  local reserved training_id
  reserved="$(ipc training:reserveName "[\"$1\"]")"
  training_id="$(answer_value '.data.trainingId' "$reserved")" || return 1
  scanned="$(ipc test:training-scan "[\"$songs\"]")"
  started="$(ipc training:start "[{\"folderToken\":$(answer_value '.data.folderToken | tojson' "$scanned"),\"name\":\"$1\",\"trainingId\":\"$training_id\",
    \"version\":1,\"categories\":$2,\"publicUploadAcknowledged\":false,\"rightsAttested\":true}]")"
  job="$(answer_value -c '.data' "$started")"
  job_id="$(answer_value '.data.id' "$started")" ||
    { echo "scan answered: $scanned; start answered: $started" >&2; return 1; }
}

job_view() { ipc training:list '[]' | jq -c --arg id "$job_id" '.data[] | select(.id == $id)'; }

# wait_status <jq test on the job>: training:list until it holds (guard 120 s).
wait_job() {
  for _ in $(seq 1 1200); do
    view="$(job_view)"
    answer "$1" "$view" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "last view: $view" >&2
  return 1
}

stand_in_alive() { pgrep -f "$plugins/$plugin_id" >/dev/null; }
no_stand_in() { ! stand_in_alive; }
# wait_stand_in_gone: the trainer process has ended (guard 60 s).
wait_stand_in_gone() {
  for _ in $(seq 1 600); do
    stand_in_alive || return 0
    sleep 0.1
  done
  return 1
}

# check_artifacts_in_library <adapter names json>: every artifact's digest
# and size equal sha256sum and stat of its file, and the library holds one
# adapter per artifact, named as given, with the training's provenance.
check_artifacts_in_library() {
  local scratch n tid
  tid="$(answer_value .trainingId "$view")"
  scratch="$data/training/$tid"
  n="$(answer_value '.artifacts | length' "$view")"
  check "one artifact per category" answer '(.artifacts | length) == (.categories | length) and (.categories | length) > 0' "$view"
  for i in $(seq 0 $((${n:-0} - 1))); do
    local f
    f="$scratch/output/$(answer_value ".artifacts[$i].fileName" "$view")"
    check "artifact $i sha256" answer --arg s "$(sha256sum "$f" | cut -d' ' -f1)" ".artifacts[$i].sha256 == \$s" "$view"
    check "artifact $i bytes" answer --argjson b "$(stat -c %s "$f")" ".artifacts[$i].bytes == \$b" "$view"
  done
  local listed
  listed="$(ipc adapters:list '[]')"
  check "the library holds the trained adapters once each" answer --argjson names "$1" --arg tid "$tid" \
    '[.data[] | select(.trainingId == $tid)] | (map(.displayName) | sort) == ($names | sort) and
     all(.origin == "yours" and .visibility == "private" and .trainingVersion == 1 and
         .claimedBaseModel == "ACE-Step 1.5")' "$listed" ||
    echo "adapters: $listed" >&2
}

# wait_idle: the run has handed the GPU back (resource:state "idle", guard 60 s).
wait_idle() {
  for _ in $(seq 1 600); do
    answer '.data.state == "idle"' "$(ipc resource:state '[]')" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# posts_of <stage>: the start requests of that stage by training jobs (not
# by folder scans).
posts_of() {
  jq -c --arg s "$1" 'select(.method == "POST" and .body.stage == $s and (.body.jobId | startswith("tj-")))' "$record"
}

case_run() {
  install_trainer --ignore-cancel --hold-in tag --hold-file "$gate"
  make_songs
  touch "$gate"
  start_core
  check "the program started" test -n "$url"
  check "no jobs yet" answer '.data == []' "$(ipc training:list '[]')"

  # The preflight: the fake card's memory, an idle queue, the pack installed.
  local pre
  pre="$(ipc training:preflight '[]')"
  check "preflight rows" answer '[.data.rows[] | .id] == ["gpu","disk","queue","pack"] and
    ([.data.rows[] | select(.id != "disk") | .status] == ["pass","pass","pass"]) and
    .data.rows[0].detail == "16 GB of VRAM available." and (.data.generatedAt | type) == "number"' "$pre" ||
    echo "preflight: $pre" >&2
  rm -f "$vram"
  pre="$(ipc training:preflight '[]')"
  check "without nvidia-smi output the gpu row fails" answer '.data.ok == false and .data.rows[0].status == "fail"' "$pre"
  begin_training refused '["texture"]' 2>/dev/null
  check "the scan carries the failing preflight" answer '.data.preflight.ok == false' "$scanned"
  check "a failing preflight refuses the start" answer '.ok == false and
    .error == "The hardware preflight is failing; fix its rows first."' "$started"
  echo 16384 >"$vram"

  # The event frames of the first training, as a page sees them.
  local frames="$work/frames.jsonl" lpid
  /usr/bin/python3 "$src/testing/training/events_listener.py" "${url/http/ws}/v1/events" "$token" "$frames" \
    training: resource:state >"$work/listener" 2>&1 &
  lpid=$!
  pids+=("$lpid")
  for _ in $(seq 1 300); do grep -q ready "$work/listener" && break; sleep 0.1; done
  check "the event listener connected" grep -q ready "$work/listener"

  rm -f "$gate"
  begin_training night-drive '["texture","groove"]' || fail "training:start"
  # The tag stage holds until its progress has reached the page.
  for _ in $(seq 1 600); do
    answer -s --arg id "$job_id" 'any(.[]; .channel == "training:progress" and .payload.jobId == $id and
      .payload.stage == "tag" and .payload.percent > 0)' "$(cat "$frames" 2>/dev/null)" 2>/dev/null && break
    sleep 0.1
  done
  check "a progress frame of the held stage arrived" answer -s 'any(.[]; .channel == "training:progress" and .payload.stage == "tag")' "$(<"$frames")"
  touch "$gate"
  check "the scan answers the folder" answer --arg s "$songs" '.data | .folderName == "songs" and .trackCount == 2
    and .totalDurationSec == 2 and .skipped == [{"name":"notes.txt","reason":"not a WAV file"}] and .vramTotalMb == 16384
    and (.folderToken | test("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
    and .preflight.rows[1].detail == "About 2.5 GB of scratch space is needed; " + (.preflight.rows[1].detail | split("; ")[1])' \
    "$scanned" || echo "scan: $scanned" >&2
  check "the scan left no probe folder" test -z "$(ls "$data/training" | grep probe)"
  check "the start answers a running job with its plan" answer '.status == "running" and
    ([.stages[].name] == ["scan","stems","tag","dataset","train-texture","train-groove","export","register"])' "$job"
  check "the training ends saved" wait_job '.status == "saved"'
  check "every stage done at 100" answer 'all(.stages[]; .status == "done" and .percent == 100 and .finishedAt >= .startedAt)' "$view"
  check "the scan summary" answer '.folder == {"trackCount": 2, "totalDurationSec": 2}' "$view"
  check "the profiles" answer '.profiles.texture == {"tier":"balanced","rank":16,"optimizer":"adamw","precision":"bf16"}
    and .profiles.groove.tier == "balanced"' "$view"
  check_artifacts_in_library '["night-drive (texture)","night-drive (groove)"]'
  check "jobs.json is owner-only" test "$(stat -c %a "$data/training/jobs.json")" = 600

  # What the trainer was sent.
  local n threads scan train export digest
  n="$(getconf _NPROCESSORS_ONLN)"
  threads=$((n > 3 ? n - 2 : 1))
  scan="$(posts_of scan)"
  check "scan params" answer --arg s "$songs" '.body.params.source == $s and .body.params.ingest == true and
    (.body.params | keys_unsorted) == ["scratch","source","ingest"]' "$scan"
  check "the sidecar job id is the job id and the stage" answer --arg j "$job_id:scan" '.body.jobId == $j' "$scan"
  local encoded
  encoded="$(node -e 'console.log(encodeURIComponent(process.argv[1]))' "$job_id:scan")"
  check "polls encode the job id as encodeURIComponent does" grep -qF "\"/job?id=$encoded\"" "$record"
  train="$(posts_of train-texture)"
  check "train params" answer --argjson t "$threads" '.body.params.threads == $t and .body.params.category == "texture"
    and .body.params.vramTotalMb == 16384 and (.body.params | keys_unsorted) == ["scratch","category","threads","vramTotalMb"]' \
    "$train" || echo "train: $train" >&2
  export="$(posts_of export)"
  digest="$(node -e 'const v=JSON.parse(process.argv[1]);
    console.log(require("crypto").createHash("sha256").update(JSON.stringify({name:v.name,trainingId:v.trainingId,
      publicUploadAcknowledgedAt:v.consent.publicUploadAcknowledgedAt,rightsAttestedAt:v.consent.rightsAttestedAt})).digest("hex"))' "$view")"
  check "the consent digest is node's" answer --arg d "$digest" '.body.params.consentSha256 == $d and
    .body.params.categories == ["texture","groove"] and .body.params.name == "night-drive"' "$export"
  check "the sidecar is stopped after the run" wait_stand_in_gone
  check "the GPU is handed back" wait_idle
  # The frames: resource:state training then idle; progress of this job's
  # stages; job lists showing it running, then saved.
  for _ in $(seq 1 300); do
    answer -s 'map(select(.channel == "resource:state")) | last | .payload.state == "idle"' "$(cat "$frames" 2>/dev/null)" 2>/dev/null && break
    sleep 0.1
  done
  kill "$lpid" 2>/dev/null
  check "resource:state frames: training, then idle" answer -s \
    '[.[] | select(.channel == "resource:state") | .payload.state] | (index("training") != null) and
     (rindex("idle") > index("training"))' "$(<"$frames")" || grep resource "$frames" | tail -n 3 >&2
  check "progress frames carry the job, its stage, a percent and a detail" answer -s --arg id "$job_id" \
    '[.[] | select(.channel == "training:progress") | .payload] | length > 0 and all(.jobId == $id and
       (.stage | IN("scan","stems","tag","dataset","train-texture","train-groove","export")) and
       (.percent | type) == "number" and .percent >= 0 and .percent <= 100 and (.detail | type) == "string")' \
    "$(<"$frames")" || grep progress "$frames" | head -n 3 >&2
  check "job frames: running, then saved" answer -s --arg id "$job_id" \
    '[.[] | select(.channel == "training:jobs") | .payload[] | select(.id == $id) | .status] |
     (index("running") != null) and (.[-1] == "saved") and (index("running") < rindex("saved"))' "$(<"$frames")"

  # A cancel the trainer ignores still ends the run within the grace, with
  # the stand-in stopped and the next stage untouched.
  rm -f "$gate"
  begin_training second-run '["texture"]' || fail "second training:start"
  check "the tag stage runs" wait_job '.stages[2].status == "active" and .stages[2].percent > 0'
  check "cancel answers" answer '.ok == true' "$(ipc training:cancel "[\"$job_id\"]")"
  check "the training ends cancelled" wait_job '.status == "cancelled"'
  check "the tag stage failed with cancelled, the next stayed queued" answer '.stages[2].status == "failed" and
    .stages[2].error == "cancelled" and .stages[3].status == "queued" and .error == null' "$view"
  check "no stand-in is left" wait_stand_in_gone
  check "a cancelled job is not resumed" answer '.ok == false' "$(ipc training:resume "[\"$job_id\"]")"
  check "a deleted job leaves the list and its folder" answer '.ok == true' "$(ipc training:deleteJob "[\"$job_id\"]")"
  check "the list keeps the first job only" answer '[.data[].name] == ["night-drive"]' "$(ipc training:list '[]')"
  stop_core
}

case_crash() {
  install_trainer --hold-in train-texture --hold-file "$gate"
  make_songs
  start_core
  begin_training crash-run '["texture"]' || fail "training:start"
  check "train-texture runs" wait_job '.stages[4].status == "active" and .stages[4].percent > 0'
  local before="$view"
  check "the stand-in runs" stand_in_alive
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  check "the stand-in ends with the Core" wait_stand_in_gone

  start_core
  check "jobs.json parses" answer . "$(<"$data/training/jobs.json")"
  check "nothing was set aside" test -z "$(ls "$data/training" | grep corrupt)"
  view="$(job_view)"
  check "the job is interrupted with the notice" answer '.status == "interrupted" and
    .error == "A previous Vorel session closed while this training was running."' "$view"
  check "done stages keep their times" answer --argjson b "$before" \
    '[.stages[0:4][] | [.status, .startedAt, .finishedAt]] == [$b.stages[0:4][] | [.status, .startedAt, .finishedAt]]' \
    "$view"
  check "the interrupted stage is queued again" answer '.stages[4].status == "queued"' "$view"
  check "no stand-in was started by the load" no_stand_in

  touch "$gate"
  check "resume answers" answer '.ok == true' "$(ipc training:resume "[\"$job_id\"]")"
  check "the resumed training ends saved" wait_job '.status == "saved"'
  check "the scan ran once" test "$(posts_of scan | wc -l)" = 1
  check "the folder scan asked for at most 200 tracks without ingesting" answer -s \
    'map(select(.body.stage == "scan" and (.body.jobId | startswith("probe-")))) | length == 1 and
     (.[0].body.params | .ingest == false and .maxTracks == 200)' "$(<"$record")"
  check "train-texture ran again" test "$(posts_of train-texture | wc -l)" = 2
  check_artifacts_in_library '["crash-run"]'
  stop_core
}

# fault_run <n> <expected status> <failed stage or -> <error jq test> <switches...>:
# one private texture training with the stand-in launched with those
# switches; checks the job's end, its failed stage and the error text.
fault_run() {
  local n="$1" status="$2" stage="$3" error="$4"
  shift 4
  printf '%s\n' "$@" >"$faults"
  begin_training "fault-$n" '["texture"]' || { fail "fault $n: training:start"; return; }
  if ! wait_job '.status | IN("saved","failed","cancelled")'; then
    fail "fault $n ($*): the training never ended"
    return
  fi
  answer --arg st "$status" --arg sg "$stage" '.status == $st and
    ($sg == "-" or ([.stages[] | select(.status == "failed") | .name] == [$sg]))' "$view" ||
    fail "fault $n ($*): status/stage: $view"
  answer "$error" "$view" || fail "fault $n ($*): error text: $(jq -c .error <<<"$view")"
  check "fault $n: the stand-in is stopped" wait_stand_in_gone
  check "fault $n: the GPU is handed back" wait_idle
}

case_faults() {
  faults="$work/faults"
  : >"$faults"
  install_trainer --args-file "$faults"
  make_songs
  start_core VOREL_TEST_TRAINING_REQUEST_MS=10000
  fault_run 1 failed dataset '.error == "the dataset is empty" and .stages[3].error == "the dataset is empty"' \
    --fail-in dataset --fail-message "the dataset is empty"
  local failed_id="$job_id"
  fault_run 2 failed stems '.error == "No space left on device (os error 28)"' --disk-full-in stems
  fault_run 3 failed tag '.error | type == "string" and length > 0' --crash-in tag
  fault_run 4 failed tag '.error == "The operation was aborted due to timeout"' --hang-in tag
  fault_run 5 failed export '.error == "the export stage produced no adapter artifacts"' --bad-output export no-files
  fault_run 6 failed stems '.error == "the training sidecar answered without JSON"' --bad-output stems no-json
  fault_run 7 failed tag '.error == "training stage tag failed"' --bad-output tag wrong-state
  fault_run 8 saved - '.error == null and .profiles.texture == {"tier":"balanced","rank":16,"optimizer":null,"precision":null}' \
    --omit-profile-fields
  local omitted_id="$job_id"
  fault_run 9 failed register '.error | startswith("this adapter file is not valid safetensors: ")' \
    --bad-output export bad-safetensors
  check "no adapter of a bad export is in the library" answer --arg t "$(answer_value .trainingId "$view")" \
    '($t | length) > 0 and [.data[] | select(.trainingId == $t)] == []' "$(ipc adapters:list '[]')"

  # A failed job resumes from its failed stage.
  : >"$faults"
  job_id="$failed_id"
  check "resume of a failed job answers" answer '.ok == true' "$(ipc training:resume "[\"$job_id\"]")"
  check "the resumed job ends saved" wait_job '.status == "saved" and .error == null'
  local scans datasets
  scans="$(jq -c --arg j "$job_id:scan" 'select(.method == "POST" and .body.jobId == $j)' "$record" | wc -l)"
  datasets="$(jq -c --arg j "$job_id:dataset" 'select(.method == "POST" and .body.jobId == $j)' "$record" | wc -l)"
  check "the resume re-ran dataset, not scan" test "$scans:$datasets" = "1:2"

  # Profiles without optimizer and precision survive a restart.
  stop_core
  start_core
  job_id="$omitted_id"
  view="$(job_view)"
  check "the omitted profile fields read back after a restart" answer '.status == "saved" and
    .profiles.texture == {"tier":"balanced","rank":16,"optimizer":null,"precision":null}' "$view"
  check "nothing was set aside" test -z "$(ls "$data/training" | grep corrupt)"
  stop_core
}

# The community mode against the trainings-service stand-in: the
# reservation request, its answers by table, and a community training that
# runs, is uploaded, published and pulled down into the library.
case_community() {
  install_trainer
  make_songs
  local service="$work/service" sport base
  /usr/bin/python3 "$src/testing/standins/trainings_service.py" --port-file "$work/sport" --record "$service.jsonl" \
    --state-dir "$work/service-state" \
    >/dev/null &
  local spid=$!
  for _ in $(seq 1 300); do [ -s "$work/sport" ] && break; sleep 0.1; done
  sport="$(cat "$work/sport")"
  base="http://127.0.0.1:$sport/v1/trainings"
  start_core VOREL_TRAININGS_BASE="$base" VOREL_TEST_TRAININGS_TIMEOUT_MS=5000 \
    VOREL_TRAININGS_INDEX_BASE="http://127.0.0.1:$sport/dist/trainings" VOREL_TEST_TRAINING_UPLOAD_POLL_MS=100
  check "the program started" test -n "$url"
  check "visibility is community" answer '.data == "community"' "$(ipc training:visibility '[]')"
  check "a name alone lacks its categories" answer '.ok == false and .error == "training categories is invalid"' \
    "$(ipc training:reserveName '["night-drive"]')"
  check "the name rule answers without a request" answer '.data.available == false and .data.visibility == "community"
    and (.data.message | startswith("Names use 3-40"))' "$(ipc training:reserveName '["Night",[]]')"
  check "nothing was sent yet" test ! -s "$service.jsonl"

  local reserved version
  reserved="$(ipc training:reserveName '["night-drive",["texture"]]')"
  check "the name is reserved" answer '.data.available == true and .data.visibility == "community" and
    (.data.trainingId | test("^tr-[0-9a-f]{16}$")) and .data.version == 1 and (.data | has("message") | not)' \
    "$reserved" || echo "reserved: $reserved" >&2
  version="$(answer_value .data.version "$(ipc app:getInfo '[]')")" || fail "app:getInfo answers no version"
  check "the request: install id, app version, key order" answer -s --arg id "$(cat "$data/install-id")" --arg v "$version" \
    '.[0] | .method == "POST" and .path == "/v1/trainings/reserve.php" and
     (.headers | map(select(.[0] | ascii_downcase == "content-type")) == [["content-type","application/json"]]) and
     .body == ({name:"night-drive",categories:["texture"],installId:$id,appVersion:$v,schemaVersion:1} | tojson)' \
    "$(<"$service.jsonl")" || head -n1 "$service.jsonl" >&2
  check "the install id was made once" grep -qE '^[0-9a-f-]{36}$' "$data/install-id"

  # A name another install holds is refused with the service's text.
  curl -s -o /dev/null -X POST --data '{"name":"taken","categories":[],"installId":"other","appVersion":"1","schemaVersion":1}' \
    "$base/reserve.php"
  check "409 answers unavailable with the service's text" answer '.data == {"available":false,"visibility":"community",
    "message":"This name is already taken."}' "$(ipc training:reserveName '["taken",["groove"]]')"

  # Odd answers, one request each.
  local tok47 tok48 id
  tok47="$(printf 'k%.0s' $(seq 1 47))"
  tok48="${tok47}k"
  id='"trainingId":"tr-0123456789abcdef"'
  local -a bodies=(
    "{\"ok\":true,$id,\"claimToken\":\"$tok47\"}"
    "{\"ok\":true,$id,\"claimToken\":\"$tok48\",\"version\":2.5}"
    "{\"ok\":true,$id,\"claimToken\":\"$tok48\",\"version\":9007199254740992}"
    "{\"ok\":true,$id,\"claimToken\":\"$tok48\",\"version\":\"3\"}"
    "not json"
  )
  local -a statuses=(200 200 200 200 503)
  local -a expect=(
    '.ok == false and .error == "the trainings service returned an invalid reservation"'
    '.ok == false and .error == "the trainings service returned an invalid reservation"'
    '.ok == false and .error == "the trainings service returned an invalid reservation"'
    '.data == {"available":true,"visibility":"community","trainingId":"tr-0123456789abcdef","version":3}'
    '.ok == false and .error == "reservation failed (HTTP 503)"'
  )
  for i in "${!bodies[@]}"; do
    curl -s -o /dev/null -X POST --data "$(jq -nc --arg b "${bodies[$i]}" --argjson s "${statuses[$i]}" \
      '{route:"reserve.php",answers:[{status:$s,body:$b}]}')" "http://127.0.0.1:$sport/debug/answers"
    local got
    got="$(ipc training:reserveName '["odd-answer",[]]')"
    answer "${expect[$i]}" "$got" || fail "odd answer $i: $got"
  done
  for f in redirect:'"redirect refused"' hang:'"the trainings service timed out"'; do
    curl -s -o /dev/null -X POST --data "{\"route\":\"reserve.php\",\"faults\":[\"${f%%:*}\"]}" \
      "http://127.0.0.1:$sport/debug/faults"
    local got
    got="$(ipc training:reserveName '["fault-name",[]]')"
    answer ".ok == false and .error == ${f#*:}" "$got" || fail "fault ${f%%:*}: $got"
  done
  curl -s -o /dev/null -X POST --data '{"route":"reserve.php","faults":[]}' "http://127.0.0.1:$sport/debug/faults"

  # A community training runs, is uploaded, published and pulled down.
  local training_id
  training_id="$(answer_value .data.trainingId "$reserved")" || fail "no training id reserved"
  scanned="$(ipc test:training-scan "[\"$songs\"]")"
  local args
  args="[{\"folderToken\":$(answer_value '.data.folderToken | tojson' "$scanned"),\"name\":\"night-drive\",\"trainingId\":\"$training_id\",
    \"version\":1,\"categories\":[\"texture\"],\"publicUploadAcknowledged\":false,\"rightsAttested\":true}]"
  check "a community start needs the upload acknowledgement" answer '.ok == false and
    .error == "The training acknowledgements are required before anything runs."' "$(ipc training:start "$args")"
  started="$(ipc training:start "${args/\"publicUploadAcknowledged\":false/\"publicUploadAcknowledged\":true}")"
  job_id="$(answer_value '.data.id' "$started")"
  check "the community job plans upload and pulldown" answer '.data.visibility == "community" and
    ([.data.stages[].name] | .[-2:]) == ["upload","pulldown"] and (.data.consent.publicUploadAcknowledgedAt | type) == "number"' \
    "$started" || echo "start: $started" >&2
  check "the community training is published" wait_job '.status == "live" and .serverStatus == "live"'
  check "the claim token stays out of the view" answer 'has("claimToken") | not' "$view"
  check "the claim token is kept in jobs.json" answer --arg id "$job_id" \
    '.jobs[] | select(.id == $id) | .claimToken | length == 48' "$(<"$data/training/jobs.json")"
  local file
  file="$(answer_value '.artifacts[0].fileName' "$view")"
  check "the adapter is pulled down once, as a community style" answer --arg t "$training_id" \
    --arg u "http://127.0.0.1:$sport/dist/trainings/$training_id/v1/$file" \
    '[.data[] | select(.trainingId == $t)] | length == 1 and (.[0] | .visibility == "community" and
     .origin == "yours" and .sourceUrl == $u and .displayName == "night-drive")' "$(ipc adapters:list '[]')"
  check "the sidecar is stopped after the run" wait_stand_in_gone
  stop_core
  kill "$spid" 2>/dev/null
  wait "$spid" 2>/dev/null
}

# stored_job <id> <status> <scratch dir> [extra keys]: one stored job as the
# store writes it; the extra keys go in after "name".
stored_job() {
  printf '%s' "{\"id\":\"$1\",\"name\":\"n-$1\",${4:-}\"trainingId\":\"tr-0123456789abcdef\",\"version\":3,
\"claimToken\":\"tok\",\"categories\":[\"texture\"],\"visibility\":\"private\",
\"folder\":{\"trackCount\":2,\"totalDurationSec\":12.5},
\"consent\":{\"publicUploadAcknowledgedAt\":null,\"rightsAttestedAt\":5},
\"stages\":[{\"name\":\"scan\",\"status\":\"done\",\"percent\":100,\"startedAt\":1,\"finishedAt\":2},
{\"name\":\"train-texture\",\"status\":\"$([ "$2" = running ] && echo active || echo done)\",\"percent\":40,\"startedAt\":3}],
\"artifacts\":[],\"status\":\"$2\",\"createdAt\":1,\"updatedAt\":2,\"folderPath\":\"/m\",\"scratchDir\":\"$3\"}"
}

# jobs.json as the program finds it at start, its set-aside copies, the
# marking of a running job, unknown keys, the synced save's order, deletion
# that stays inside the training folder, and a save on a full disk.
case_store() {
  local dir="$data/training" jobs="$data/training/jobs.json"
  mkdir -p "$dir"
  chmod 700 "$dir"
  local big
  big="$(printf '{"version":1,"jobs":[]}'; head -c $((4194305 - 23)) /dev/zero | tr '\0' ' ')"
  local -a bad=(
    'not json'
    '{"version":2,"jobs":[]}'
    '[]'
    "{\"version\":1,\"jobs\":[$(stored_job j1 saved /s | sed 's/"status":"done"/"status":"cancelled"/')]}"
    "{\"version\":1,\"jobs\":[$(stored_job j1 saved /s | jq -c 'del(.folder)')]}"
    "{\"version\":1,\"jobs\":[$(stored_job j1 saved /s | jq -c 'del(.visibility)')]}"
    "$big"
  )
  local i
  for i in "${!bad[@]}"; do
    printf '%s' "${bad[$i]}" >"$jobs"
    start_core
    local listed
    listed="$(ipc training:list '[]')"
    answer '.ok == true and .data == []' "$listed" || fail "bad document $i: $(head -c 200 <<<"$listed")"
    check "bad document $i is set aside, earlier ones kept" test "$(ls "$dir" | grep -c '^jobs\.json\.corrupt-')" = $((i + 1))
    check "bad document $i: an empty list is saved in its place" answer '. == {"version":1,"jobs":[]}' "$(<"$jobs")"
    stop_core
  done
  check "the set-aside copy keeps the bytes" cmp -s <(printf '%s' "${bad[6]}") \
    "$(ls -t "$dir"/jobs.json.corrupt-* | head -n1)"

  # 4,194,304 bytes is read.
  printf '{"version":1,"jobs":[%s]}' "$(stored_job j1 saved /s)" >"$jobs"
  truncate -s 4194304 "$jobs"
  sed -i 's/\x0/ /g' "$jobs"
  start_core
  check "a document of exactly 4 MiB is read" answer '[.data[].id] == ["j1"]' "$(ipc training:list '[]')"
  stop_core
  rm -f "$dir"/jobs.json.corrupt-*

  # A folder in its place is not a refused document: answered, left alone,
  # and read again by the next call.
  rm -f "$jobs"
  mkdir "$jobs"
  start_core
  check "a folder answers the read error" answer '.ok == false and (.error | startswith("could not read jobs.json: "))' \
    "$(ipc training:list '[]')"
  check "the folder stays, nothing set aside" test -d "$jobs" -a -z "$(ls "$dir" | grep corrupt)"
  rmdir "$jobs"
  check "the next call reads again" answer '.ok == true and .data == []' "$(ipc training:list '[]')"
  stop_core

  # A running job with an unknown key, and three jobs whose folders lie
  # outside the training folder; the load saves the marked job under strace.
  mkdir -p "$data/outside" "$data/training-x"
  echo keep >"$data/outside/keep"
  ln -sfn "$data/outside" "$dir/link"
  printf '%s' "{\"version\":1,\"jobs\":[$(stored_job j1 running /s '"future":{"a":[1,2.5]},'),
    $(stored_job j2 saved "$dir/.."),$(stored_job j3 saved "$data/training-x"),$(stored_job j4 saved "$dir/link")]}" >"$jobs"
  local flag="$work/full-disk"
  install_trainer
  make_songs
  start_core VOREL_TEST_TRAINING_FULL_DISK="$flag" strace -f -qq -y -o "$work/strace" \
    -e trace=write,fsync,fdatasync,rename,renameat,renameat2
  check "the program started under strace" test -n "$url"
  view="$(ipc training:list '[]' | jq -c '.data[] | select(.id == "j1")')"
  check "the running job is interrupted with the notice" answer '.status == "interrupted" and
    .error == "A previous Vorel session closed while this training was running." and
    .stages[1].status == "queued" and .stages[1].percent == 0 and .stages[0].finishedAt == 2 and
    .stages[1].detail == "Interrupted \u2014 will re-run from this stage."' "$view" || echo "view: $view" >&2
  check "the unknown key stays in its place" answer '.jobs[0] | (keys_unsorted | index("future")) == 2 and .future == {"a":[1,2.5]}' "$(<"$jobs")"
  check "the file is node's JSON.stringify(JSON.parse(text), null, 1)" node -e \
    'const t=require("fs").readFileSync(process.argv[1],"utf8");process.exit(JSON.stringify(JSON.parse(t),null,1)===t?0:1)' "$jobs"
  check "jobs.json is owner-only" test "$(stat -c %a "$jobs")" = 600
  # The save: the temporary file written and synced, renamed over jobs.json,
  # then the folder synced.
  local order
  order="$(grep -E "jobs\.json|<$dir>" "$work/strace" | grep -vE 'resumed>|unfinished' |
    sed -nE 's/^[0-9]+ +(write|fsync|fdatasync)\([0-9]+<([^>]*)>.*/\1 \2/p; s/^[0-9]+ +(rename|renameat2?)\(.*/rename/p' |
    sed -E "s#$dir/jobs\.json[^ ]+#TMP#; s#$dir\$#DIR#" | uniq | head -n 4 | tr '\n' ' ')"
  check "strace order: write, fsync, rename, folder fsync" test "$order" = "write TMP fsync TMP rename fsync DIR " ||
    { echo "order: $order" >&2; grep -E "jobs\.json|<$dir>" "$work/strace" | head -n 20 >&2; }

  for j in j2 j3 j4; do
    check "deleteJob $j answers" answer '.ok == true' "$(ipc training:deleteJob "[\"$j\"]")"
  done
  check "the folders outside stay" test -d "$data/training-x" -a -f "$data/outside/keep" -a -d "$dir"
  check "the link is removed, not followed" test ! -L "$dir/link"
  check "the list keeps the interrupted job" answer '[.data[].id] == ["j1"]' "$(ipc training:list '[]')"
  # strace leads the Core's process group: the group ends together.
  kill -TERM -- -"$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  start_core VOREL_TEST_TRAINING_FULL_DISK="$flag"

  # A full disk: the start answers the save's text and leaves nothing behind.
  local before reserved tid
  cp "$jobs" "$work/jobs.before"
  touch "$flag"
  reserved="$(ipc training:reserveName '["full-disk"]')"
  tid="$(answer_value .data.trainingId "$reserved")" || fail "no training id reserved"
  scanned="$(ipc test:training-scan "[\"$songs\"]")"
  started="$(ipc training:start "[{\"folderToken\":$(answer_value '.data.folderToken | tojson' "$scanned"),\"name\":\"full-disk\",
    \"trainingId\":\"$tid\",\"version\":1,\"categories\":[\"texture\"],\"publicUploadAcknowledged\":false,\"rightsAttested\":true}]")"
  check "the start answers the save's text" answer '.ok == false and .error == "No space left on device"' "$started" ||
    echo "start: $started" >&2
  check "no job is left behind" answer '[.data[].id] == ["j1"]' "$(ipc training:list '[]')"
  check "jobs.json is whole" cmp -s "$jobs" "$work/jobs.before"
  check "the failed save is logged" grep -rqF '"training jobs could not be saved"' "$data" --include='*.log'
  check "nothing runs" answer '.data.state == "idle"' "$(ipc resource:state '[]')"
  stop_core
}

"case_$case_name"
if [ "$failures" -ne 0 ]; then
  echo "--- core stderr" >&2
  tail -n 40 "$work/err" >&2
  echo "--- core log errors" >&2
  grep -rh '"level":"error"' "$data" --include='*.log' 2>/dev/null | tail -n 10 >&2
  # What the trainer said of itself (its launches and its stderr).
  for log in "$data"/logs/sidecar-*.log; do
    [ -e "$log" ] || continue
    echo "--- $(basename "$log")" >&2
    tail -n 30 "$log" >&2
  done
  exit 1
fi
echo "training system test $case_name: ok"
