#!/usr/bin/env bash
# The media routes of the headless program against curl (and ffprobe when it
# is installed): a WAV left in the tracks folder of a fresh profile is
# imported and served with ranges; stem and probe routes; bad paths.
# Usage: media_routes_test.sh <vorel>
set -uo pipefail

vorel="$1"
. "$(dirname "$0")/../support/answer.sh"
work="$(mktemp -d /tmp/vorel-media-routes-XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../support/check.sh
. "$(dirname "$0")/../support/check.sh"

tracks="$work/tracks"
mkdir -p "$tracks"
# 24-bit stereo at 48 kHz, long enough for several capped ranges.
sox -q -n -r 48000 -c 2 -b 24 "$tracks/Left Here.wav" synth 12 sine 330 sine 440 gain -6
env -u DISPLAY -u WAYLAND_DISPLAY VOREL_TRACKS_DIR="$tracks" "$vorel" --headless \
  --profile-dir "$work/profile" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 1 600); do
  [ -s "$work/out" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
url="$(answer_value .url "$(head -n1 "$work/out")")"
token="$(answer_value .token "$(head -n1 "$work/out")")"
auth=(-H "authorization: Bearer $token")

list="$(curl -s --max-time 60 -X POST -H 'content-type: application/json' "${auth[@]}" \
  --data '[]' "$url/v1/ipc/library:list")"
id="$(answer_value '.data[0].id' "$list")"
file="$tracks/$id/audio.wav"
check "the loose WAV became a track" test -f "$file"
size="$(stat -c %s "$file")"
route="$url/v1/media/track/$id"

# header <file> <name>: the value of a header in a dump, without CR.
header() { grep -i "^$2:" "$1" | head -n1 | cut -d' ' -f2- | tr -d '\r'; }
status() { head -n1 "$1" | cut -d' ' -f2; }

# A plain GET.
curl -s --max-time 60 -D "$work/h" -o "$work/body" "${auth[@]}" "$route"
check "GET answers 200" test "$(status "$work/h")" = 200
check "Content-Length is the file size" test "$(header "$work/h" Content-Length)" = "$size"
check "Accept-Ranges bytes" test "$(header "$work/h" Accept-Ranges)" = bytes
check "Cache-Control no-store" test "$(header "$work/h" Cache-Control)" = no-store
check "Referrer-Policy no-referrer" test "$(header "$work/h" Referrer-Policy)" = no-referrer
check "Content-Type audio/wav" test "$(header "$work/h" Content-Type)" = audio/wav
check "the body is the file" cmp -s "$work/body" "$file"

# Ranges: (curl arguments, status, Content-Range, Content-Length).
while IFS='|' read -r args want_status want_range want_len; do
  # shellcheck disable=SC2086
  curl -s --max-time 60 -D "$work/h" -o "$work/body" "${auth[@]}" $args "$route"
  check "$args: status" test "$(status "$work/h")" = "$want_status"
  check "$args: Content-Range" test "$(header "$work/h" Content-Range)" = "$want_range"
  check "$args: Content-Length" test "$(header "$work/h" Content-Length)" = "$want_len"
done <<ROWS
-r 100-199|206|bytes 100-199/$size|100
-r -3|206|bytes $((size - 3))-$((size - 1))/$size|3
-r 0-|206|bytes 0-1023999/$size|1024000
-H Range:bytes=$size-|416|bytes */$size|0
-r 0-1,4-5|200||$size
-X get|200||$size
-r 100-199 -H If-Range:"v1"|200||$size
-r 100-199 -H If-Range:Fri,_01_Jan_2100_00:00:00_GMT|200||$size
ROWS
curl -s --max-time 60 -o "$work/body" "${auth[@]}" -r 100-199 "$route"
check "the range body is the file's bytes" cmp -s "$work/body" <(tail -c +101 "$file" | head -c 100)

# The answers name the file's version; If-Range with that tag keeps the range.
curl -s --max-time 60 -I "${auth[@]}" "$route" >"$work/h"
etag="$(header "$work/h" ETag)"
strong_tag() { [[ "$1" =~ ^\"[0-9a-f-]+\"$ ]]; }
check "a strong entity tag" strong_tag "$etag"
curl -s --max-time 60 -D "$work/h" -o "$work/body" "${auth[@]}" -r 100-199 -H "If-Range: $etag" "$route"
check "If-Range with the tag: 206" test "$(status "$work/h")" = 206
check "If-Range with the tag: the range's bytes" cmp -s "$work/body" <(tail -c +101 "$file" | head -c 100)
curl -s --max-time 60 -D "$work/h" -o /dev/null "${auth[@]}" -r 100-199 -H "If-Range: W/$etag" "$route"
check "If-Range with the weak tag: 200" test "$(status "$work/h")" = 200

# HEAD keeps the size and sends no body.
curl -s --max-time 60 -I "${auth[@]}" "$route" >"$work/h"
check "HEAD: 200 with the file's size" \
  test "$(status "$work/h")" = 200 -a "$(header "$work/h" Content-Length)" = "$size"

# Another method, bad ids, no token.
curl -s --max-time 60 -D "$work/h" -o /dev/null "${auth[@]}" -X POST "$route"
check "POST: 405" test "$(status "$work/h")" = 405
check "POST: Allow" test "$(header "$work/h" Allow)" = "GET, HEAD"
for bad in "$(printf 'a%.0s' $(seq 1 129))" "a.b" "%2e%2e" "..%2F$id"; do
  curl -s --max-time 60 --path-as-is -D "$work/h" -o "$work/body" "${auth[@]}" \
    "$url/v1/media/track/$bad"
  check "id $bad: 404" test "$(status "$work/h")" = 404
  check "id $bad: nosniff" test "$(header "$work/h" X-Content-Type-Options)" = nosniff
  check "id $bad: empty body" test ! -s "$work/body"
done
curl -s --max-time 60 -D "$work/h" -o /dev/null "$route"
check "no token: 401" test "$(status "$work/h")" = 401

# Chained ranges from the next offset, on one connection, rebuild the file.
offset=0
: >"$work/chained"
urls=()
while [ "$offset" -lt "$size" ]; do
  [ "${#urls[@]}" -gt 0 ] && urls+=(--next)
  urls+=("${auth[@]}" -r "$offset-" -o "$work/part.$offset" "$route")
  offset=$((offset + 1024000))
done
curl -s --max-time 120 "${urls[@]}"
offset=0
while [ "$offset" -lt "$size" ]; do
  cat "$work/part.$offset" >>"$work/chained"
  offset=$((offset + 1024000))
done
check "chained ranges rebuild the file" \
  test "$(sha256sum <"$work/chained" | cut -d' ' -f1)" = "$(sha256sum <"$file" | cut -d' ' -f1)"

# A stem set beside the track.
lower_id="$(tr 'A-Z' 'a-z' <<<"$id")"
mkdir -p "$tracks/$id/stems/set1"
sox -q -n -r 48000 -c 2 -b 16 "$tracks/$id/stems/set1/vocals.wav" synth 1 sine 220
printf '{"schema":1,"id":"set1","trackId":"%s","files":[{"role":"stem.vocals","file":"vocals.wav"}]}' \
  "$lower_id" >"$tracks/$id/stems/set1/set.v1.json"
stem="$url/v1/media/stem/$id/set1"
curl -s --max-time 60 -D "$work/h" -o "$work/body" "${auth[@]}" -r 0-9 "$stem/stem.vocals"
check "stem: 206" test "$(status "$work/h")" = 206
check "stem: bytes" cmp -s "$work/body" <(head -c 10 "$tracks/$id/stems/set1/vocals.wav")
for bad in stem.drums Stem.Vocals vocals stem..vocals; do
  curl -s --max-time 60 -D "$work/h" -o /dev/null "${auth[@]}" "$stem/$bad"
  check "stem role $bad: 404" test "$(status "$work/h")" = 404
done
# A link in the stem's place is refused.
mv "$tracks/$id/stems/set1/vocals.wav" "$work/elsewhere.wav"
ln -s "$work/elsewhere.wav" "$tracks/$id/stems/set1/vocals.wav"
curl -s --max-time 60 -D "$work/h" -o /dev/null "${auth[@]}" "$stem/stem.vocals"
check "stem link: 404" test "$(status "$work/h")" = 404

# The probe route before the probe ran.
curl -s --max-time 60 -D "$work/h" -o /dev/null "${auth[@]}" "$url/v1/media/probe/source"
check "probe source missing: 404" test "$(status "$work/h")" = 404

# ffprobe reads the duration across the route, as soxi does.
if command -v ffprobe >/dev/null; then
  d="$(ffprobe -v error -headers "Authorization: Bearer $token" -show_entries format=duration \
    -of csv=p=0 "$route")"
  check "ffprobe duration ($d) matches soxi" \
    /usr/bin/python3 -c "import sys; sys.exit(abs(float('$d') - float('$(soxi -D "$file")')) > 1e-3)"
  # ffmpeg seeks across capped 206 answers and decodes one second there.
  check "ffmpeg seeks to 9 s and decodes" \
    ffmpeg -v error -nostdin -headers "Authorization: Bearer $token" -ss 9 -i "$route" -t 1 -f null -
fi

# A folder, a FIFO or a link in the audio's place: 404 without a hang.
mv "$file" "$work/audio.wav"
for kind in folder fifo link; do
  rm -rf "$file"
  case $kind in
    folder) mkdir "$file" ;;
    fifo) mkfifo "$file" ;;
    link) ln -s "$work/audio.wav" "$file" ;;
  esac
  curl -s --max-time 60 -D "$work/h" -o /dev/null "${auth[@]}" "$route"
  check "$kind at the track's path: 404" test "$(status "$work/h")" = 404
done
rm -rf "$file"
mv "$work/audio.wav" "$file"
curl -s --max-time 60 -D "$work/h" -o /dev/null "${auth[@]}" -r 0-0 "$route"
check "the Core goes on serving" test "$(status "$work/h")" = 206

# The track's folder swapped for a link between two requests: the next one
# is refused, and served again once the folder is back.
folder="$(dirname "$file")"
mv "$folder" "$work/moved"
ln -s "$work/moved" "$folder"
curl -s --max-time 60 -D "$work/h" -o /dev/null "${auth[@]}" -r 0-0 "$route"
check "a link in the track folder's place: 404" test "$(status "$work/h")" = 404
rm "$folder"
mv "$work/moved" "$folder"
curl -s --max-time 60 -D "$work/h" -o /dev/null "${auth[@]}" -r 0-0 "$route"
check "the folder back: 206" test "$(status "$work/h")" = 206

kill -TERM "$pid"
wait "$pid"
check "the Core stops with 0" test $? -eq 0
pid=""
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  tail -n 20 "$work/err" >&2
  exit 1
fi
echo "media routes: all checks passed"
