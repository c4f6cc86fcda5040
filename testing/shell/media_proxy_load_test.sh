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
# The page marks its addresses with its life: a page loaded again counts its
# loads from the start, and its first load of the track, at a number the last
# page used too, gets the new file whole.
cp "$audio" "$work/first"
life1=0123456789abcdef
life2=fedcba9876543210
curl -s -r 0-99 -o "$work/load.first" "$base/vorel-track/$id?life=$life1&load=7"
check "first range of the load: bytes of the first version" \
  cmp "$work/load.first" <(head -c 100 "$work/first")
head -c "$(stat -c %s "$audio")" /dev/urandom >"$work/tracks/$id/renamed"
touch -r "$audio" "$work/tracks/$id/renamed"
mv "$work/tracks/$id/renamed" "$audio"
cmp -s "$audio" "$work/first" && fail "the renamed file is the first version"
rm -f "$work/load.seek" "$work/seek.h"
curl -s -D "$work/seek.h" -r 100000-199999 -o "$work/load.seek" "$base/vorel-track/$id?life=$life1&load=7"
seek_rc=$?
# 52: connected, and the connection closed with nothing sent.
check "seek after the rename: the connection closed without an answer (curl $seek_rc)" \
  test "$seek_rc" = 52
check "seek after the rename: no head, no byte" test ! -s "$work/seek.h" -a ! -s "$work/load.seek"
curl -s -r 100000-199999 -o "$work/load.next" "$base/vorel-track/$id?life=$life1&load=8"
check "the next load: bytes of the new version" \
  cmp "$work/load.next" <(tail -c +100001 "$audio" | head -c 100000)
rm -f "$work/life2"
life2_status="$(curl -s -r 0- -o "$work/life2" -w '%{http_code}' "$base/vorel-track/$id?life=$life2&load=7")"
check "the next page's load 7: answered 206 ($life2_status)" test "$life2_status" = 206
check "the next page's load 7: the new file whole" cmp "$work/life2" "$audio"

# What the Core answers, the proxy answers: a track's pieces after its id are
# not the Core's (the media schemes map only the id), a stem's must be its set
# and role, and a head over the Core's limit is refused by both (one under it
# is served by both).
while IFS='|' read -r what page core headers expected; do
  extra=()
  [ -n "$headers" ] && extra=(-H "X-Filler: $(head -c "$headers" /dev/zero | tr '\0' a)")
  want="$(status -r 0-9 "${extra[@]}" -H "Authorization: Bearer $core_token" "$core_url$core")"
  got="$(status -r 0-9 "${extra[@]}" "$base$page")"
  check "$what: the Core answers $want, as it should ($expected)" test "$want" = "$expected"
  check "$what: the proxy answers $got, the Core $want" test "$got" = "$want"
done <<ROWS
the track|/vorel-track/$id|/v1/media/track/$id||206
a path beyond the track|/vorel-track/$id/a/b|/v1/media/track/$id||206
a stem path beyond its role|/vorel-stem/$id/s1/vocals/x|/v1/media/stem/$id/s1/vocals/x||404
a 20 KB head|/vorel-track/$id|/v1/media/track/$id|20000|206
a 64 KB head|/vorel-track/$id|/v1/media/track/$id|65536|431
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
