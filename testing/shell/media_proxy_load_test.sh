#!/usr/bin/env bash
# The media proxy in front of a real headless Core: one version of a file
# per load, and paths and heads answered as the Core answers them.
# Usage: media_proxy_load_test.sh <vorel> <vorel_media_proxy_tool>
set -uo pipefail
vorel="$1"
tool="$2"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/session.sh"

mkdir -p "$work/tracks"
sox -n -r 44100 -b 16 -c 2 "$work/tracks/load.wav" synth 3 sine 440 || fail "sox made no track"
VOREL_TRACKS_DIR="$work/tracks" start_headless_core "$vorel" "$work/profile"
id="$(first_track_id)" || { fail "the Core listed no track"; finish_test; }
audio="$work/tracks/$id/audio.wav"
"$tool" "$core_url" "$core_token" >"$work/proxy.out" &
pids+=($!)
wait_for 100 test -s "$work/proxy.out" || fail "the proxy did not start"
base="$(head -n1 "$work/proxy.out")"
status() { curl -s -o /dev/null -w '%{http_code}' "$@"; }

# A same-size file renamed over the track between the first range of a load
# and a seek of the same load: the seek gets no byte of the new version (its
# connection closes without an answer), and the next load plays the new one.
cp "$audio" "$work/first"
curl -s -r 0-99 -o "$work/load.first" "$base/vorel-track/$id?load=7"
check "first range of the load: bytes of the first version" \
  cmp "$work/load.first" <(head -c 100 "$work/first")
head -c "$(stat -c %s "$audio")" /dev/urandom >"$work/tracks/$id/renamed"
touch -r "$audio" "$work/tracks/$id/renamed"
mv "$work/tracks/$id/renamed" "$audio"
rm -f "$work/load.seek"
curl -s -D "$work/seek.h" -r 100000-199999 -o "$work/load.seek" "$base/vorel-track/$id?load=7"
touch "$work/load.seek"  # curl makes no file when no byte came
got="$(stat -c %s "$work/load.seek")"
check "seek after the rename: no answer, the connection closed" test ! -s "$work/seek.h"
check "seek after the rename: only bytes of the first version ($got)" \
  cmp "$work/load.seek" <(tail -c +100001 "$work/first" | head -c "$got")
curl -s -r 100000-199999 -o "$work/load.next" "$base/vorel-track/$id?load=8"
check "the next load: bytes of the new version" \
  cmp "$work/load.next" <(tail -c +100001 "$audio" | head -c 100000)

# What the Core answers, the proxy answers: a track's pieces after its id are
# not the Core's (the media schemes map only the id), a stem's must be its set
# and role, and a head over the Core's limit is refused by both (one under it
# is served by both).
while IFS='|' read -r what page core headers; do
  extra=()
  [ -n "$headers" ] && extra=(-H "X-Filler: $(head -c "$headers" /dev/zero | tr '\0' a)")
  want="$(status -r 0-9 "${extra[@]}" -H "Authorization: Bearer $core_token" "$core_url$core")"
  got="$(status -r 0-9 "${extra[@]}" "$base$page")"
  check "$what: the proxy answers $got, the Core $want" test "$got" = "$want"
done <<ROWS
the track|/vorel-track/$id|/v1/media/track/$id|
a path beyond the track|/vorel-track/$id/a/b|/v1/media/track/$id|
a stem path beyond its role|/vorel-stem/$id/s1/vocals/x|/v1/media/stem/$id/s1/vocals/x|
a 20 KB head|/vorel-track/$id|/v1/media/track/$id|20000
a 64 KB head|/vorel-track/$id|/v1/media/track/$id|65536
ROWS
curl -s -r 0-9 -o "$work/beyond" "$base/vorel-track/$id/a/b"
curl -s -r 0-9 -o "$work/track" "$base/vorel-track/$id"
check "a path beyond the track: the track's first 10 bytes" \
  test "$(stat -c %s "$work/beyond" 2>/dev/null)" = 10 -a "$(stat -c %s "$work/track" 2>/dev/null)" = 10
check "a path beyond the track: the same bytes as the track" cmp "$work/beyond" "$work/track"
check "a stem path beyond its role: 404" test "$(status "$base/vorel-stem/$id/s1/vocals/x")" = 404
check "a 64 KB head: 431" test \
  "$(status -H "X-Filler: $(head -c 65536 /dev/zero | tr '\0' a)" "$base/vorel-track/$id")" = 431
finish_test
