#!/usr/bin/env bash
# The platform facts the window builds on, found with a bare WebKitGTK window
# under Xvfb: the Origin that the page scheme's fetch and WebSocket carry to
# loopback, whether the headless Core accepts them, and whether <audio> plays
# a WAV from a custom scheme and from nginx. Prints the answers.
# Usage: platform_probe_test.sh <bare_window> <vorel_test_host>
set -uo pipefail
bare_window="$1"
test_host="$2"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/session.sh"

start_display
mkdir -p "$work/media"
sox -n -r 44100 -c 2 -b 16 "$work/media/tone.wav" synth 3 sine 440 2>/dev/null
chmod 644 "$work/media/tone.wav"
expected_duration="$(soxi -D "$work/media/tone.wav")"
start_nginx "$work/media"

/usr/bin/python3 "$here/header_logger.py" >"$work/logger.out" &
pids+=($!)
wait_for 100 test -s "$work/logger.out"
logger="http://127.0.0.1:$(head -n1 "$work/logger.out")"
start_headless_core "$test_host" "$work/profile"

query="logger=$logger&core=$core_url&token=$core_token"
query+="&scheme-audio=vorel-track://localhost/tone.wav&http-audio=$nginx_url/tone.wav"
timeout 120 "$bare_window" --page-dir "$here/probe_page" --media-dir "$work/media" \
  --url "vorel-app://localhost/index.html?$query" >"$work/probe.out" 2>"$work/probe.err"
rc=$?
check "probe window ended with done (rc $rc)" grep -qx "report done" "$work/probe.out"

report() { sed -n "s/^report $1 //p" "$work/probe.out" | head -n1; }
echo "== answers"
for k in origin logger-post logger-ws core-post core-ws scheme-audio http-audio; do
  echo "$k: $(report "$k")"
done
echo "logged by the peer:"
tail -n +2 "$work/logger.out"
echo "media scheme requests:"
grep '^media-request' "$work/probe.out" | head -n 5
echo "soxi -D: $expected_duration"

# Origin: what the page scheme sends, and the Core's acceptance.
check "page origin" test "$(report origin)" = '"vorel-app://localhost"'
check "POST carries the page origin" \
  grep -q '"method": "POST", "path": "/post", "origin": "vorel-app://localhost"' "$work/logger.out"
check "WebSocket upgrade carries the page origin" \
  grep -q '"path": "/ws", "origin": "vorel-app://localhost", "upgrade": "websocket"' "$work/logger.out"
check "no null origin" bash -c "test -s '$work/logger.out' && ! grep -q '\"origin\": \"null\"' '$work/logger.out'"
check "Core verb call from the page" answer '.status == 200' "$(report core-post)"
check "Core event socket from the page" answer '.outcome == "open" and .protocol == "vorel.v1"' "$(report core-ws)"

# Audio: nginx must play; the custom scheme's answer is recorded either way.
http_audio="$(report http-audio)"
check "audio from nginx plays and seeks" answer '.outcome == "played" and .seekedTo == 1' "$http_audio"
check "nginx duration equals soxi -D" \
  /usr/bin/python3 -c "import json,sys; d=json.loads('$http_audio'); sys.exit(0 if abs(d['duration']-float('$expected_duration'))<1e-6 else 1)"
finish_test
