#!/usr/bin/env bash
# Runs the headless program on a tracks folder given by VOREL_TRACKS_DIR and
# checks it with real peers. Usage: library_system_test.sh <case> <vorel>
set -uo pipefail

case_name="$1"
vorel="$2"
here="$(cd "$(dirname "$0")" && pwd)"

# shellcheck source=../support/system_test.sh
. "$(dirname "$0")/../support/system_test.sh" library-system

# start <tracks folder> [wrapper...]: the Core on a fresh profile; waits for
# the handshake line. Sets pid, url, token.
start() {
  local tracks="$1"
  shift
  local out="$work/out.$RANDOM"
  headless_core "$out" "$work/err.$RANDOM" VOREL_TRACKS_DIR="$tracks" "$@" "$vorel" --headless \
    --profile-dir "$work/profile"
}

stop() {  # the whole session the program was started in (a tracer with it)
  kill -TERM -- "-$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

ipc() {  # ipc <verb> <json args>
  curl -s --max-time 60 -X POST -H 'content-type: application/json' \
    -H "authorization: Bearer $token" --data "$2" "$url/v1/ipc/$1"
}

node_indented() {  # the file as JSON.stringify(JSON.parse(text), null, 1) writes it
  node -e "const fs=require('fs');process.stdout.write(JSON.stringify(JSON.parse(fs.readFileSync(process.argv[1],'utf8')),null,1))" "$1"
}

same_as_node() {
  node_indented "$1" >"$work/node.json" && cmp -s "$1" "$work/node.json"
}

case_verbs() {
  local real="$work/real-tracks"
  node "$here/gen_library.js" "$real" 40 7
  # Leftovers of an earlier run: a staged deletion with its marker, a loose
  # WAV file, a refused copy of it, and another format.
  local gone=".01hf7yat00zzzzzzzzzzzzzzzz.deleting"
  mkdir -p "$real/$gone" && touch "$real/$gone/.metadata-removed"
  sox -q -n -r 48000 -c 1 -b 24 "$real/Loose Take.WAV" synth 0.5 sine 220
  head -c 100 "$real/Loose Take.WAV" >"$real/cut.wav"
  printf 'ID3' >"$real/song.mp3"
  ln -s "$real" "$work/tracks"  # the tracks folder is reached through a link
  local duration rate
  duration="$(soxi -D "$real/Loose Take.WAV")"
  rate="$(soxi -r "$real/Loose Take.WAV")"

  start "$work/tracks"
  local list
  list="$(ipc library:list '[]')"
  check "library:list answers every track" answer '.ok == true and (.data | length) == 41' "$list"
  check "the loose file became a track" \
    answer --argjson d "$duration" --argjson r "$rate" \
    '[.data[] | select(.name == "Imported Loose Ta")] | length == 1 and .[0].tags == ["imported"] and .[0].durationSec == $d and .[0].audio.sampleRateHz == $r' \
    "$list"
  check "the staged deletion was discarded" test ! -e "$real/$gone"
  check "the refused copy and the other format stay" test -e "$real/cut.wav" -a -e "$real/song.mp3"
  check "newest first" answer '[.data[].createdAt] as $c | $c == ($c | sort | reverse)' "$list"

  local id=""
  id="$(answer_value '.data[] | select(.name == "Imported Loose Ta") | .id' "$list")"
  check "the imported audio lies in its own folder" test -f "$real/$id/audio.wav"
  check "library.json after the import is node's indented form" same_as_node "$real/library.json"

  local first
  first="$(answer_value '.data[1].id' "$list")"
  check "library:rate answers the track" \
    answer '.ok == true and .data.rating == -1' "$(ipc library:rate "[\"$first\", -1]")"
  check "library:rename trims" \
    answer '.data.name == "Neue Ü 😀"' "$(ipc library:rename "[\"$first\", \"  Neue Ü 😀 \\ufeff\"]")"
  check "library:move-to-folder refuses an unknown folder" \
    answer '.ok == false and .error == "unknown folder nope"' "$(ipc library:move-to-folder "[\"$first\", \"nope\"]")"
  check "a bad rating is refused" \
    answer '.error == "rating is invalid"' "$(ipc library:rate "[\"$first\", 2]")"
  check "library.json after the changes is node's indented form" same_as_node "$real/library.json"
  check "the change is stored" \
    node -e "const d=JSON.parse(require('fs').readFileSync(process.argv[1]));const t=d.tracks.find(t=>t.id===process.argv[2]);process.exit(t.rating===-1&&t.name==='Neue Ü 😀'&&!('lyrics' in t&&t.lyrics===null)?0:1)" \
    "$real/library.json" "$first"
  stop
  local declared
  declared="$(stat -c %s "$real/$id/audio.wav")"
  check "main.log names the refused copy once, with the reader's reason" \
    test "$(grep -F '"library left a loose WAV file out"' "$work/profile/Vorel/logs/main.log" |
      grep -F '"cut.wav"' | grep -cF "RIFF declares $declared bytes; received 100")" = 1

  # A library.json with a track that lacks its id: every verb refuses it
  # and the file keeps its bytes.
  node -e "const fs=require('fs');const p=process.argv[1];const d=JSON.parse(fs.readFileSync(p));delete d.tracks[3].id;fs.writeFileSync(p,JSON.stringify(d))" "$real/library.json"
  cp "$real/library.json" "$work/before.json"
  start "$work/tracks"
  check "an unreadable entry is refused" \
    answer '.ok == false and (.error | startswith("library document has an unsupported shape: track: missing field `id`"))' \
    "$(ipc library:list '[]')"
  ipc library:rate "[\"$first\", 1]" >/dev/null
  check "the file keeps its bytes" cmp -s "$real/library.json" "$work/before.json"
  stop
}

# Every verb beyond the list and the track edits, over curl, on a tracks
# folder with sox-made takes: a loose take the start-up takes in, and a
# generation.json written for it while the Core is stopped.
case_track_verbs() {
  local tracks="$work/tracks"
  mkdir -p "$tracks"
  sox -q -n -r 48000 -c 2 -b 16 "$tracks/Take One.wav" synth 0.5 sine 330
  sox -q -n -r 44100 -c 1 -b 24 "$tracks/Take Two.wav" synth 0.3 sine 440
  start "$tracks"
  local list one two
  list="$(ipc library:list '[]')"
  one="$(answer_value '.data[] | select(.audio.sampleRateHz == 48000) | .id' "$list")"
  two="$(answer_value '.data[] | select(.audio.sampleRateHz == 44100) | .id' "$list")"
  check "both takes became tracks" test -n "$one" -a -n "$two"
  stop

  # A generation record for the first take and remembered prompts, written
  # as the program writes them (one-space indentation).
  node -e '
const fs = require("fs"), path = require("path");
const [dir, id] = process.argv.slice(1);
const libPath = path.join(dir, "library.json");
const lib = JSON.parse(fs.readFileSync(libPath, "utf8"));
const t = lib.tracks.find((x) => x.id === id);
lib.prompts = [
  { id: "p-old", text: "old", firstUsedAt: 1, lastUsedAt: 10, useCount: 2, starred: false },
  { id: "p-star", text: "star", firstUsedAt: 1, lastUsedAt: 5, useCount: 1, starred: true },
  { id: "p-new", text: "new", firstUsedAt: 1, lastUsedAt: 20, useCount: 1, starred: false },
];
fs.writeFileSync(libPath, JSON.stringify(lib, null, 1));
const record = {
  schema: 1, jobId: "job-1",
  request: { prompt: "rain on a tin roof", durationSec: 0.5, preset: "fast", lyrics: "", seed: 5, config: { bpm: 120 } },
  startedAt: 1000, finishedAt: 2000, engine: { pluginId: "eng", pluginVersion: null },
  phases: [{ phase: "lm", startedAt: 1000, finishedAt: 1500, durationMs: 500 }],
  trace: [{ at: 1000, event: "started" }],
  resolvedRecipes: [{ caption: "rain", bpm: 120 }],
  result: { status: "done", trackId: id, format: "wav" },
  output: { codec: "wav", sizeBytes: fs.statSync(path.join(dir, id, "audio.wav")).size, audio: t.audio },
};
fs.writeFileSync(path.join(dir, id, "generation.json"), JSON.stringify(record, null, 1));
' "$tracks" "$one"

  start "$tracks"
  local sha
  sha="$(sha256sum "$tracks/$one/audio.wav" | cut -d' ' -f1)"
  local detail
  detail="$(ipc library:detail "[\"$one\"]")"
  check "library:detail answers a recorded track with its analysis" \
    answer '.ok and .data.provenance == "recorded" and .data.analysis.version == 1 and (.data | has("analysisError") | not) and .data.generation.jobId == "job-1" and (.data | has("processorResults") | not)' \
    "$detail"
  check "the answered record carries the summary" \
    answer --arg s "$sha" '.data.generation.output.analysis.sourceSha256 == $s' "$detail"
  check "generation.json holds the audio's sha256 after audio" \
    node -e 'const r=JSON.parse(require("fs").readFileSync(process.argv[1]));const k=Object.keys(r.output);process.exit(r.output.analysis.sourceSha256===process.argv[2]&&k.indexOf("analysis")===k.indexOf("audio")+1?0:1)' \
    "$tracks/$one/generation.json" "$sha"
  check "generation.json is node's indented form" same_as_node "$tracks/$one/generation.json"
  check "a take from a loose file is imported" \
    answer '.data.provenance == "imported" and (.data | has("analysis") | not)' \
    "$(ipc library:detail "[\"$two\", 0]")"
  check "library:analysis answers the envelope" \
    answer '.ok and .data.source.sampleRateHz == 44100 and .data.peaks.sampleRateHz == 44100' \
    "$(ipc library:analysis "[\"$two\"]")"

  # Verb, arguments, jq test of the reply.
  local cases=(
    "library:detail|[]|.error == \"unknown track null\""
    "library:analysis|[12]|.error == \"unknown track 12\""
    "library:folders|[]|.data == []"
    "library:folder-create|[7]|.error == \"name is invalid\""
    "library:folder-create|[\"  \"]|.error == \"folder name is required\""
    "library:folder-create|[\" Rock \"]|.ok and .data.name == \"Rock\" and .data.sortOrder == 0"
    "library:folder-create|[\"rock\"]|.error == \"a folder named \\\"rock\\\" already exists\""
    "library:folder-create|[\"All Tracks\"]|.error == \"\\\"All Tracks\\\" is reserved by the Library\""
    "library:folder-rename|[null, \"X\"]|.error == \"unknown folder null\""
    "library:folder-remove|[7]|.error == \"unknown folder 7\""
    "library:prompts|[]|[.data[].id] == [\"p-star\", \"p-new\", \"p-old\"] and .data[2].useCount == 2"
    "library:prompt-star|[\"p-old\", \"yes\"]|.error == \"starred is invalid\""
    "library:prompt-star|[\"nope\", true]|.error == \"unknown prompt nope\""
    "library:prompt-star|[\"p-old\", true]|.data.starred == true and .data.lastUsedAt == 10"
    "library:prompt-remove|[\"nope\"]|.ok and .data == null"
    "library:prompts-clear|[]|.data == 1"
    "library:prompts-clear|[]|.data == 0"
    "library:media-observed|[\"$two\", {\"durationSec\": 0, \"seekable\": false}]|.error == \"browser media duration must be finite and positive\""
    "library:media-observed|[\"$two\", {\"durationSec\": 1, \"seekable\": \"true\"}]|.error == \"browser seekable state must be boolean\""
    "library:media-observed|[\"$two\", {\"durationSec\": 1, \"seekable\": true, \"seekableEndSec\": 1}]|.error == \"browser seekable range is invalid\""
    "library:media-observed|[\"$two\", {\"durationSec\": 0.3, \"seekable\": false}]|.ok and .data == null"
    "library:media-observed|[\"nope\", {\"durationSec\": 1, \"seekable\": false}]|.error == \"unknown track nope\""
    "library:reveal|[\"nope\"]|.error == \"unknown track nope\""
    "library:dragOut|[\"nope\"]|.ok and .data == null"
    "library:reveal|[\"$two\"]|.error == \"native_required: this call needs the desktop shell\""
    "library:dragOut|[\"$two\"]|.error == \"native_required: this call needs the desktop shell\""
    "library:remove|[\"nope\"]|.ok and .data == null"
  )
  local c verb args test reply
  for c in "${cases[@]}"; do
    IFS='|' read -r verb args test <<<"$c"
    reply="$(ipc "$verb" "$args")"
    check "$verb $args: $test ($reply)" answer "$test" "$reply"
    check "library.json after $verb is node's indented form" same_as_node "$tracks/library.json"
  done

  local rock
  rock="$(answer_value '.data[0].id' "$(ipc library:folders '[]')")"
  ipc library:move-to-folder "[\"$one\", \"$rock\"]" >/dev/null
  check "library:folder-rename answers the folder" \
    answer '.data.name == "Stone"' "$(ipc library:folder-rename "[\"$rock\", \"Stone\"]")"
  check "library:folder-remove answers the snapshot with the track unfiled" \
    answer --arg id "$one" '.data.folders == [] and ([.data.tracks[] | select(.id == $id) | has("folderId")] == [false])' \
    "$(ipc library:folder-remove "[\"$rock\"]")"
  check "library:prompts after clearing keeps the starred ones" \
    answer '[.data[].id] == ["p-old", "p-star"]' "$(ipc library:prompts '[]')"

  # Removal: the record and the folder go; the second removal answers null.
  check "library:remove answers null" answer '.ok and .data == null' "$(ipc library:remove "[\"$one\"]")"
  check "the track folder is gone" test ! -e "$tracks/$one"
  check "the track is no longer listed" \
    answer --arg id "$one" '[.data[] | select(.id == $id)] == []' "$(ipc library:list '[]')"
  check "a second removal answers null" answer '.ok and .data == null' "$(ipc library:remove "[\"$one\"]")"
  check "library.json after the removal is node's indented form" same_as_node "$tracks/library.json"
  stop
}

case_durability() {
  local tracks="$work/tracks"
  node "$here/gen_library.js" "$tracks" 3 1
  local victim=""
  victim="$(jq -r '.tracks[1].id' "$tracks/library.json")"
  mkdir -p "$tracks/$victim" && sox -q -n -r 8000 -c 1 "$tracks/$victim/audio.wav" synth 0.1 sine 100
  start "$tracks" strace -f -qq -e trace=openat,fsync,rename,renameat2,unlink,unlinkat,rmdir -o "$work/strace.log"
  local id=""
  id="$(answer_value '.data[0].id' "$(ipc library:list '[]')")"
  : >"$work/strace.log.mark"
  local before
  before="$(wc -l <"$work/strace.log")"
  check "library:rate answers" answer '.ok == true' "$(ipc library:rate "[\"$id\", 1]")"
  sleep 0.2
  # The temporary write, its sync, the rename, the folder's sync, in order.
  tail -n +"$((before + 1))" "$work/strace.log" | /usr/bin/python3 -c '
import re, sys
# Join calls that strace split across threads ("<unfinished ...>" then
# "<... resumed>"), then follow only the thread that made the temporary file.
pending, lines = {}, []
for line in sys.stdin.read().splitlines():
    pid = line.split(" ", 1)[0]
    if line.endswith("<unfinished ...>"):
        pending[pid] = line[: -len("<unfinished ...>")].rstrip(); continue
    r = re.match(r"^(\S+)\s+<\.\.\. \w+ resumed>(.*)$", line)
    lines.append(pending.pop(pid) + r.group(2) if r and pid in pending else line)
saver = next((l.split(" ", 1)[0] for l in lines if re.search(r"openat\(.*library\.json\.tmp\"", l)), None)
lines = [l for l in lines if l.split(" ", 1)[0] == saver]
tmp_fd = dir_fd = None
steps = []
for line in lines:
    m = re.search(r"openat\(.*library\.json\.tmp\".*= (\d+)", line)
    if m: tmp_fd = m.group(1); steps.append("open-tmp"); continue
    m = re.search(r"rename(at2)?\(.*library\.json\.tmp\".*library\.json\".*= 0", line)
    if m: steps.append("rename"); continue
    m = re.search(r"openat\(.*O_DIRECTORY.*= (\d+)", line)
    if m and "rename" in steps: dir_fd = m.group(1); continue
    m = re.search(r"fsync\((\d+)\)\s+= 0", line)
    if m and m.group(1) == tmp_fd and "rename" not in steps: steps.append("fsync-tmp"); continue
    if m and m.group(1) == dir_fd: steps.append("fsync-dir"); continue
want = ["open-tmp", "fsync-tmp", "rename", "fsync-dir"]
sys.exit(0 if steps[:4] == want else (print(steps, file=sys.stderr) or 1))
' || fail "library.json is written through a synced temporary file and a synced folder"

  # library:remove: the folder staged, the tracks folder synced, the
  # document saved, the marker left, the staged folder discarded, in order.
  before="$(wc -l <"$work/strace.log")"
  check "library:remove answers null" answer '.ok and .data == null' "$(ipc library:remove "[\"$victim\"]")"
  sleep 0.2
  tail -n +"$((before + 1))" "$work/strace.log" | /usr/bin/python3 -c '
import re, sys
victim = sys.argv[1]
staged = "." + victim + ".deleting"
lines = sys.stdin.read().splitlines()
def first(pattern, after):
    for i in range(after + 1, len(lines)):
        if re.search(pattern, lines[i]): return i
    return None
order = []
at = -1
for name, pattern in [
    ("stage", r"rename(at2)?\(.*\"[^\"]*/" + victim + r"\".*/" + re.escape(staged) + r"\""),
    ("sync", r"fsync\(\d+"),
    ("save", r"rename(at2)?\(.*library\.json\.tmp\".*library\.json\""),
    ("marker", re.escape(staged) + r"/\.metadata-removed\".*O_CREAT"),
    ("discard", r"(unlinkat|rmdir|unlink)\(.*" + re.escape(staged) + r"\"")]:
    i = first(pattern, at)
    if i is None:
        print("missing after", order, ":", name, file=sys.stderr); sys.exit(1)
    order.append(name); at = i
' "$victim" || fail "library:remove stages, syncs, saves, marks and discards in that order"
  check "the removed track folder is gone" test ! -e "$tracks/$victim"
  stop
}

# A client changes one track again and again while the Core is killed at
# random moments; after each restart the document parses, nothing is set
# aside, and the last acknowledged change (or the one in flight) is there.
case_crash() {
  local tracks="$work/tracks"
  node "$here/gen_library.js" "$tracks" 200 3
  local id="" acked_rounds=0
  for round in 1 2 3 4 5; do
    start "$tracks"
    [ -n "$id" ] || id="$(answer_value '.data[0].id' "$(ipc library:list '[]')")"
    local acked="" sent=""
    # Appended, never truncated: the kill can land between a truncation and
    # its write, which would leave the count empty.
    (
      n=0
      while :; do
        n=$((n + 1))
        echo "$n" >>"$work/sent"
        if answer '.ok == true' "$(ipc library:rename "[\"$id\", \"name $round-$n\"]")" 2>/dev/null; then
          echo "$n" >>"$work/acked"
        fi
      done
    ) &
    local client=$!
    pids+=("$client")
    sleep "0.$((RANDOM % 9 + 1))"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    kill -KILL "$client" 2>/dev/null
    wait "$client" 2>/dev/null
    acked="$(tail -n 1 "$work/acked" 2>/dev/null)"
    sent="$(tail -n 1 "$work/sent" 2>/dev/null)"
    rm -f "$work/acked" "$work/sent"
    check "round $round: library.json parses" node -e "JSON.parse(require('fs').readFileSync(process.argv[1]))" "$tracks/library.json"
    check "round $round: nothing was set aside" test -z "$(ls "$tracks" | grep corrupt)"
    if [ -n "$acked" ]; then
      acked_rounds=$((acked_rounds + 1))
      local name
      name="$(node -e "const d=JSON.parse(require('fs').readFileSync(process.argv[1]));console.log(d.tracks.find(t=>t.id===process.argv[2]).name)" "$tracks/library.json" "$id")"
      # A rename whose answer the kill cut off may still have been saved, and
      # the client then sent the next one: any name from the last acknowledged
      # to the last sent keeps every acknowledged change.
      local kept="${name#"name $round-"}"
      check "round $round: the acknowledged change is kept ($name, acked $acked, sent $sent)" \
        bash -c '[[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ] && [ "$4" = "name $5-$1" ]' \
        _ "$kept" "$acked" "$sent" "$name" "$round"
    fi
  done
  check "changes were acknowledged before the kills" test "$acked_rounds" -gt 0
}

"case_$case_name"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed in $case_name" >&2
  exit 1
fi
echo "ok: $case_name"
