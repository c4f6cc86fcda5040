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
  env -u DISPLAY -u WAYLAND_DISPLAY VOREL_TRACKS_DIR="$tracks" setsid "$@" "$vorel" --headless \
    --profile-dir "$work/profile" >"$out" 2>"$work/err.$RANDOM" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 600); do
    [ -s "$out" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  url="$(head -n1 "$out" | jq -r .url 2>/dev/null)"
  token="$(head -n1 "$out" | jq -r .token 2>/dev/null)"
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
  check "library:list answers every track" jq -e '.ok == true and (.data | length) == 41' <<<"$list" >/dev/null
  check "the loose file became a track" \
    jq -e --argjson d "$duration" --argjson r "$rate" \
    '[.data[] | select(.name == "Imported Loose Ta")] | length == 1 and .[0].tags == ["imported"] and .[0].durationSec == $d and .[0].audio.sampleRateHz == $r' \
    <<<"$list" >/dev/null
  check "the staged deletion was discarded" test ! -e "$real/$gone"
  check "the refused copy and the other format stay" test -e "$real/cut.wav" -a -e "$real/song.mp3"
  check "newest first" jq -e '[.data[].createdAt] as $c | $c == ($c | sort | reverse)' <<<"$list" >/dev/null

  local id=""
  id="$(jq -r '.data[] | select(.name == "Imported Loose Ta") | .id' <<<"$list")"
  check "the imported audio lies in its own folder" test -f "$real/$id/audio.wav"
  check "library.json after the import is node's indented form" same_as_node "$real/library.json"

  local first
  first="$(jq -r '.data[1].id' <<<"$list")"
  check "library:rate answers the track" \
    jq -e '.ok == true and .data.rating == -1' <<<"$(ipc library:rate "[\"$first\", -1]")" >/dev/null
  check "library:rename trims" \
    jq -e '.data.name == "Neue Ü 😀"' <<<"$(ipc library:rename "[\"$first\", \"  Neue Ü 😀 \\ufeff\"]")" >/dev/null
  check "library:move-to-folder refuses an unknown folder" \
    jq -e '.ok == false and .error == "unknown folder nope"' <<<"$(ipc library:move-to-folder "[\"$first\", \"nope\"]")" >/dev/null
  check "a bad rating is refused" \
    jq -e '.error == "rating is invalid"' <<<"$(ipc library:rate "[\"$first\", 2]")" >/dev/null
  check "library.json after the changes is node's indented form" same_as_node "$real/library.json"
  check "the change is stored" \
    node -e "const d=JSON.parse(require('fs').readFileSync(process.argv[1]));const t=d.tracks.find(t=>t.id===process.argv[2]);process.exit(t.rating===-1&&t.name==='Neue Ü 😀'&&!('lyrics' in t&&t.lyrics===null)?0:1)" \
    "$real/library.json" "$first"
  stop

  # A library.json with a track that lacks its id: every verb refuses it
  # and the file keeps its bytes.
  node -e "const fs=require('fs');const p=process.argv[1];const d=JSON.parse(fs.readFileSync(p));delete d.tracks[3].id;fs.writeFileSync(p,JSON.stringify(d))" "$real/library.json"
  cp "$real/library.json" "$work/before.json"
  start "$work/tracks"
  check "an unreadable entry is refused" \
    jq -e '.ok == false and (.error | startswith("library document has an unsupported shape: track: missing field `id`"))' \
    <<<"$(ipc library:list '[]')" >/dev/null
  ipc library:rate "[\"$first\", 1]" >/dev/null
  check "the file keeps its bytes" cmp -s "$real/library.json" "$work/before.json"
  stop
}

case_durability() {
  local tracks="$work/tracks"
  node "$here/gen_library.js" "$tracks" 3 1
  start "$tracks" strace -f -qq -e trace=openat,fsync,rename,renameat2 -o "$work/strace.log"
  local id=""
  id="$(ipc library:list '[]' | jq -r '.data[0].id')"
  : >"$work/strace.log.mark"
  local before
  before="$(wc -l <"$work/strace.log")"
  check "library:rate answers" jq -e '.ok == true' <<<"$(ipc library:rate "[\"$id\", 1]")" >/dev/null
  sleep 0.2
  # The temporary write, its sync, the rename, the folder's sync, in order.
  tail -n +"$((before + 1))" "$work/strace.log" | python3 -c '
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
    [ -n "$id" ] || id="$(ipc library:list '[]' | jq -r '.data[0].id')"
    local acked="" sent=""
    (
      n=0
      while :; do
        n=$((n + 1))
        echo "$n" >"$work/sent"
        if ipc library:rename "[\"$id\", \"name $round-$n\"]" | jq -e '.ok == true' >/dev/null; then
          echo "$n" >"$work/acked"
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
    acked="$(cat "$work/acked" 2>/dev/null)"
    sent="$(cat "$work/sent" 2>/dev/null)"
    rm -f "$work/acked" "$work/sent"
    check "round $round: library.json parses" node -e "JSON.parse(require('fs').readFileSync(process.argv[1]))" "$tracks/library.json"
    check "round $round: nothing was set aside" test -z "$(ls "$tracks" | grep corrupt)"
    if [ -n "$acked" ]; then
      acked_rounds=$((acked_rounds + 1))
      local name
      name="$(node -e "const d=JSON.parse(require('fs').readFileSync(process.argv[1]));console.log(d.tracks.find(t=>t.id===process.argv[2]).name)" "$tracks/library.json" "$id")"
      check "round $round: the acknowledged change is kept ($name, acked $acked, sent $sent)" \
        test "$name" = "name $round-$acked" -o "$name" = "name $round-$sent"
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
