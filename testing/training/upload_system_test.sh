#!/usr/bin/env bash
# Publishing community trainings through the headless program: jobs written
# into jobs.json awaiting their upload, the trainings-service stand-in on
# loopback (parts, commit, status, published files), curl on the verbs, and
# dd/sha256sum/cmp/jq as the checks.
# Usage: upload_system_test.sh <case> <vorel> <source dir>
set -uo pipefail

case_name="$1"
vorel="$2"
src="$3"

# shellcheck source=../support/system_test.sh
. "$(dirname "$0")/../support/system_test.sh" upload-system

data="$work/profile/Vorel"
service="$work/service"
mkdir -p "$service"

# start_service [switches...]: the stand-in; sets sport, base, dist.
start_service() {
  rm -f "$work/sport"
  /usr/bin/python3 "$src/testing/standins/trainings_service.py" --port-file "$work/sport" --state-dir "$service" \
    --record "$service/requests.jsonl" "$@" >/dev/null &
  pids+=("$!")
  spid=$!
  for _ in $(seq 1 300); do [ -s "$work/sport" ] && break; sleep 0.1; done
  sport="$(cat "$work/sport")"
  base="http://127.0.0.1:$sport/v1/trainings"
  dist="http://127.0.0.1:$sport/dist/trainings"
}

start_core() {
  out="$work/out.$RANDOM"
  : >>"$work/err"
  headless_core "$out" "$work/err" VOREL_TRAININGS_BASE="$base" VOREL_TRAININGS_INDEX_BASE="$dist" \
    VOREL_TEST_TRAINING_UPLOAD_POLL_MS=100 "$@" "$vorel" --headless --profile-dir "$work/profile"
}

stop_core() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

ipc() { # ipc <verb> <json args>
  curl -s --max-time 120 -X POST -H 'content-type: application/json' \
    -H "authorization: Bearer $token" --data "$2" "$url/v1/ipc/$1"
}

# reserve <name>: a reservation made directly at the stand-in; sets tid, claim.
reserve() {
  local r
  r="$(curl -s -X POST --data "{\"name\":\"$1\",\"categories\":[\"texture\"],\"installId\":\"test\",\"appVersion\":\"1\",\"schemaVersion\":1}" \
    "$base/reserve.php")"
  tid="$(answer_value .trainingId "$r")"
  claim="$(answer_value .claimToken "$r")"
}

# make_safetensors <path> <bytes>: a valid safetensors file of exactly that
# many bytes: one U8 tensor of random bytes behind a padded header.
make_safetensors() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, os, struct, sys
path, total = sys.argv[1], int(sys.argv[2])
header = b""
for _ in range(3):  # the header's length depends on the data length it names
    n = total - 8 - len(header)
    text = json.dumps({"w": {"dtype": "U8", "shape": [n], "data_offsets": [0, n]}}).encode()
    header = text + b" " * ((8 - len(text) % 8) % 8)
n = total - 8 - len(header)
with open(path, "wb") as f:
    f.write(struct.pack("<Q", len(header)) + header + os.urandom(n))
PY
}

# add_job <job id> <name> <artifact file name> <bytes> [status] [error json]:
# a community job of one exported artifact (random bytes) written into
# jobs.json after a reservation; the artifact and metadata.json on disk.
add_job() {
  local id="$1" name="$2" file="$3" bytes="$4" status="${5:-awaiting-upload}" error="${6:-null}"
  reserve "$name"
  local scratch="$data/training/$tid"
  mkdir -p "$scratch/output"
  make_safetensors "$scratch/output/$file" "$bytes"
  printf '{"name":"%s"}' "$name" >"$scratch/output/metadata.json"
  local sha
  sha="$(sha256sum "$scratch/output/$file" | cut -d' ' -f1)"
  mkdir -p "$data/training"
  [ -f "$data/training/jobs.json" ] || echo '{"version":1,"jobs":[]}' >"$data/training/jobs.json"
  local stage='{"name":$n,"status":$s,"percent":0}'
  jq --arg id "$id" --arg name "$name" --arg tid "$tid" --arg claim "$claim" --arg file "$file" \
    --argjson bytes "$bytes" --arg sha "$sha" --arg scratch "$scratch" --arg status "$status" --argjson error "$error" \
    '.jobs += [{id:$id,name:$name,trainingId:$tid,version:1,claimToken:$claim,categories:["texture"],
      visibility:"community",folder:{trackCount:2,totalDurationSec:2},
      consent:{publicUploadAcknowledgedAt:1700000000000,rightsAttestedAt:1700000000000},
      stages:[{name:"export",status:"done",percent:100},{name:"upload",status:"queued",percent:0},
              {name:"pulldown",status:"queued",percent:0}],
      artifacts:[{category:"texture",fileName:$file,bytes:$bytes,sha256:$sha}],status:$status,advanced:null,
      createdAt:1700000000000,updatedAt:1700000000000,folderPath:"/songs",scratchDir:$scratch,vramTotalMb:null,
      profiles:null,error:$error}]' "$data/training/jobs.json" >"$work/jobs.tmp"
  mv "$work/jobs.tmp" "$data/training/jobs.json"
  chmod 600 "$data/training/jobs.json"
  chmod 700 "$data/training"
}

job_of() { ipc training:list '[]' | jq -c --arg id "$1" '.data[] | select(.id == $id)'; }

# wait_job <job id> <jq test>: training:list until it holds (guard 180 s).
wait_job() {
  for _ in $(seq 1 1800); do
    view="$(job_of "$1")"
    answer "$2" "$view" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "last view of $1: $view" >&2
  return 1
}

# parts_of <training id> <file> [outcome]: the part numbers the stand-in saw.
parts_of() {
  jq -r --arg t "$1" --arg f "$2" --arg o "${3:-}" \
    'select(.route == "upload.php" and (.path | contains("id=" + $t)) and .file == $f and ($o == "" or .outcome == $o)) | .part' \
    "$service/requests.jsonl" | tr '\n' ' '
}

scratch_of() { echo "$data/training/$1/output/$2"; }

# part_sha <file> <k>: the digest of the file's 8 MiB part k.
part_sha() { dd if="$1" bs=8M skip="$2" count=1 iflag=fullblock 2>/dev/null | sha256sum | cut -d' ' -f1; }

# check_published <job id> <file>: the assembled file equals the artifact,
# the job is live and its adapter is in the library once, with the
# training's provenance and its published address.
check_published() {
  local id="$1" file="$2" view tid
  view="$(job_of "$id")"
  tid="$(answer_value .trainingId "$view")"
  check "$id is live" answer '.status == "live" and .serverStatus == "live" and (has("error") | not) and
    ([.stages[] | select(.name == "upload" or .name == "pulldown") | [.status, .percent]] == [["done",100],["done",100]])' \
    "$view" || echo "view: $view" >&2
  check "$id: the assembled file equals the artifact" cmp -s "$service/dist/$tid/v1/$file" "$(scratch_of "$tid" "$file")"
  check "$id: the adapter is in the library once" answer --arg tid "$tid" --arg u "$dist/$tid/v1/$file" \
    '[.data[] | select(.trainingId == $tid)] | length == 1 and (.[0] | .origin == "yours" and
     .visibility == "community" and .trainingVersion == 1 and .sourceUrl == $u and .claimedBaseModel == "ACE-Step 1.5")' \
    "$(ipc adapters:list '[]')"
}

case_upload() {
  start_service --live-after 2 --drop-part b.safetensors:1 --lose-parts-once
  add_job tj-a alpha a.safetensors 20000000
  local tid_a="$tid"
  add_job tj-b beta b.safetensors 9000000
  local tid_b="$tid"
  add_job tj-c gamma c.safetensors 1000 awaiting-upload '"Upload failed: earlier"'
  local tid_c="$tid"
  add_job tj-d delta d.safetensors 1000 live
  local tid_d="$tid"
  local a_file b_file
  a_file="$(scratch_of "$tid_a" a.safetensors)"
  b_file="$(scratch_of "$tid_b" b.safetensors)"

  # The start resumes A and B. A's commit comes back 409 "missing parts",
  # B's second part is dropped: both wait for a retry.
  start_core
  check "the program started" test -n "$url"
  check "A waits after its refused commit" wait_job tj-a \
    '.status == "awaiting-upload" and .error == "Upload failed: upload has missing parts"'
  check "B waits after its dropped part" wait_job tj-b \
    '.status == "awaiting-upload" and (.error | startswith("Upload failed: ")) and
     ([.stages[] | select(.name == "upload") | .status] == ["failed"])'
  check "A's record was cleared by the refused commit" answer '.jobs[] | select(.id == "tj-a") | .uploadedParts == {}' \
    "$(<"$data/training/jobs.json")"
  check "B's first part is recorded" answer '.jobs[] | select(.id == "tj-b") | .uploadedParts == {"b.safetensors":[0]}' \
    "$(<"$data/training/jobs.json")"
  check "A went out in three parts" test "$(parts_of "$tid_a" a.safetensors accepted)" = "0 1 2 "
  local k
  for k in 0 1 2; do
    check "A's part $k digest" answer -s --arg t "$tid_a" --arg k "$k" --arg sha "$(part_sha "$a_file" "$k")" \
      'map(select(.route == "upload.php" and (.path | contains("id=" + $t)) and .part == $k and .file == "a.safetensors"))
       | .[0] | (.path | contains("&parts=3&sha256=" + $sha)) and .bodySha256 == $sha' \
      "$(<"$service/requests.jsonl")"
  done
  check "A's last part holds 3,222,784 bytes" answer -s --arg t "$tid_a" \
    'map(select(.route == "upload.php" and (.path | contains("id=" + $t)) and .part == "2")) | .[0].bodyBytes == 3222784' \
    "$(<"$service/requests.jsonl")"
  check "A's commit lists its files" answer -s --arg t "$tid_a" --arg claim "$(jq -r '.jobs[] | select(.id == "tj-a") | .claimToken' "$data/training/jobs.json")" \
    --arg sha "$(sha256sum "$a_file" | cut -d' ' -f1)" --arg msha "$(sha256sum "$(scratch_of "$tid_a" metadata.json)" | cut -d' ' -f1)" \
    --argjson mbytes "$(stat -c %s "$(scratch_of "$tid_a" metadata.json)")" \
    'map(select(.route == "commit.php")) | .[0].body | fromjson | . == {trainingId:$t, claimToken:$claim, manifest:{files:[
       {name:"a.safetensors",bytes:20000000,sha256:$sha,parts:3},{name:"metadata.json",bytes:$mbytes,sha256:$msha,parts:1}]}}' \
    "$(<"$service/requests.jsonl")"
  check "B's second part was dropped" test "$(parts_of "$tid_b" b.safetensors)" = "0 1 "
  stop_core

  # At the next start nothing waiting with an error is resumed; the retry
  # sends only what was not recorded and runs once for two calls.
  start_core
  local r1 r2
  ipc training:retryUpload '["tj-b"]' >"$work/r1" &
  local rp=$!
  r2="$(ipc training:retryUpload '["tj-b"]')"
  wait "$rp"
  r1="$(cat "$work/r1")"
  check "both retries answer null" answer -s '. == [{"ok":true,"data":null},{"ok":true,"data":null}]' "$r1$r2" ||
    echo "retries: $r1 $r2" >&2
  check "B ends live" wait_job tj-b '.status == "live"'
  check_published tj-b b.safetensors
  check "B's recorded part was not sent again" test "$(parts_of "$tid_b" b.safetensors accepted)" = "0 1 "
  check "B committed once" test "$(jq -s --arg t "$tid_b" '[.[] | select(.route == "commit.php" and (.body | contains($t)))] | length' \
    "$service/requests.jsonl")" = 1
  check "A's retry answers null" answer '. == {"ok":true,"data":null}' "$(ipc training:retryUpload '["tj-a"]')"
  check_published tj-a a.safetensors
  check "after the cleared record A sent every part again" test "$(parts_of "$tid_a" a.safetensors accepted)" = "0 1 2 0 1 2 "
  check "a live job cannot retry" answer '.error == "only a training awaiting upload can retry its upload"' \
    "$(ipc training:retryUpload '["tj-a"]')"
  check "C and D were never uploaded" answer -s --arg c "$tid_c" --arg d "$tid_d" \
    '($c | length) > 0 and ($d | length) > 0 and [.[] | select(.path | contains($c) or contains($d))] == []' \
    "$(<"$service/requests.jsonl")"
  check "C keeps its error" wait_job tj-c '.status == "awaiting-upload" and .error == "Upload failed: earlier"'
  local c claims
  check "the program keeps its log" test -s "$data/logs/main.log"
  claims="$(answer_value '.jobs[].claimToken' "$(<"$data/training/jobs.json")")"
  check "jobs.json keeps the claim tokens" test -n "$claims"
  for c in $claims; do
    check "the claim token is in no log line" \
      bash -c "test -s '$data/logs/main.log' && ! grep -rqF -- '$c' '$data/logs' '$work/err'"
  done
  stop_core
}

# SIGKILL the program at random moments of the upload, the wait and the
# pull-down: every restart resumes the job, no part recorded before a kill
# is sent again, and the job ends live with its adapter in the library once.
case_upload_crash() {
  start_service --live-after 4 --part-delay-ms 150
  add_job tj-k kappa k.safetensors 41943040
  local tid_k="$tid" round lines recorded part
  for round in 1 2 3 4 5; do
    start_core
    check "round $round started" test -n "$url"
    sleep "$((RANDOM % 3)).$((RANDOM % 10))"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    lines="$(wc -l <"$service/requests.jsonl" 2>/dev/null || echo 0)"
    recorded="$(jq -r '.jobs[] | select(.id == "tj-k") | (.uploadedParts // {})["k.safetensors"] // [] | .[]' \
      "$data/training/jobs.json" | tr '\n' ' ')"
    echo "$lines $recorded" >>"$work/kills"
  done
  start_core
  check "the job ends live" wait_job tj-k '.status == "live"'
  check_published tj-k k.safetensors
  # A part recorded at a kill is never sent after it (a record that is not
  # there is no pass).
  not_sent_after() { # not_sent_after <line> <part>
    test -s "$service/requests.jsonl" && test -z "$(tail -n +"$(($1 + 1))" "$service/requests.jsonl" |
      jq -r --arg p "$2" 'select(.route == "upload.php" and .file == "k.safetensors" and .part == $p) | .part')"
  }
  while read -r lines recorded; do
    for part in $recorded; do
      check "part $part recorded before the kill at line $lines was not sent again" not_sent_after "$lines" "$part"
    done
  done <"$work/kills"
  check "every part was accepted" answer -s --arg t "$tid_k" '[.[] | select(.route == "upload.php" and
    (.path | contains("id=" + $t)) and .file == "k.safetensors" and .outcome == "accepted") | .part] | unique ==
    ["0","1","2","3","4"]' "$(<"$service/requests.jsonl")"
  stop_core
}

case "$case_name" in
  upload) case_upload ;;
  upload_crash) case_upload_crash ;;
  *) fail "unknown case $case_name" ;;
esac
[ "$failures" -eq 0 ]
