#!/usr/bin/env bash
# The media proxy against nginx standing in for the Core's media routes
# (bearer check, ranges): what reaches the page for each kind of request.
# Usage: media_proxy_test.sh <vorel_media_proxy_tool>
set -uo pipefail
tool="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/session.sh"

token="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
mkdir -p "$work/www/v1/media/track" "$work/www/v1/media/stem/t1/s1"
head -c 300000 /dev/urandom >"$work/www/v1/media/track/abc"
head -c 5000 /dev/urandom >"$work/www/v1/media/stem/t1/s1/vocals"
chmod -R a+rX "$work/www"
# nginx as the Core: the bearer token or 401, files with ranges.
start_nginx "$work/www"
sed -i "s|location / { add_header Access-Control-Allow-Origin \* always; }|location / { if (\$http_authorization != \"Bearer $token\") { return 401; } default_type audio/wav; add_header X-Secret-Upstream yes; }|" "$work/nginx/nginx.conf"
# One answer without a length (nginx sends server-side includes in chunks).
cp "$work/www/v1/media/track/abc" "$work/www/v1/media/track/chunked"
sed -i "s|location / {|location = /v1/media/track/chunked { ssi on; ssi_types *; default_type audio/wav; if (\$http_authorization != \"Bearer $token\") { return 401; } }\n    location / {|" "$work/nginx/nginx.conf"
# Each request's connection number, to tell kept connections from new ones.
sed -i "s|access_log off;|log_format conn '\$connection \$connection_requests \$http_range'; access_log $work/nginx/access.log conn;|" "$work/nginx/nginx.conf"
"$VOREL_NGINX" -c "$work/nginx/nginx.conf" -s reload -e "$work/nginx/error.log"
wait_for 100 bash -c "[ \"\$(curl -s -o /dev/null -w '%{http_code}' $nginx_url/v1/media/track/abc)\" = 401 ]"

"$tool" "$nginx_url" "$token" >"$work/proxy.out" &
pids+=($!)
wait_for 100 test -s "$work/proxy.out"
base="$(head -n1 "$work/proxy.out")"
proxy_root="${base%/*}"
secret="${base##*/}"
check "secret is 64 hex digits" bash -c "[[ '$secret' =~ ^[0-9a-f]{64}$ ]]"

status() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
check "range 206" test "$(status -r 0-99 "$base/vorel-track/abc?load=3")" = 206
curl -s -r 0-99 "$base/vorel-track/abc" -o "$work/part"
head -c 100 "$work/www/v1/media/track/abc" >"$work/expected"
check "range bytes equal the file" cmp "$work/part" "$work/expected"
curl -s "$base/vorel-track/ABC" -o "$work/whole"
check "whole file streamed, id lower-cased" cmp "$work/whole" "$work/www/v1/media/track/abc"
curl -s -D "$work/h" -r 10-19 -o /dev/null "$base/vorel-track/abc"
check "content-range copied" grep -qi '^content-range: bytes 10-19/300000' "$work/h"
check "CORS header" grep -qi '^access-control-allow-origin: \*' "$work/h"
check "other upstream headers not copied" bash -c "grep -q '^HTTP/1.1 206' '$work/h' && ! grep -qi x-secret-upstream '$work/h'"
curl -s -I "$base/vorel-track/abc" >"$work/head"
check "HEAD passes content-length" grep -qi '^content-length: 300000' "$work/head"
check "stem path" test "$(status "$base/vorel-stem/t1/s1/vocals")" = 200
check "stem needs two pieces" test "$(status "$base/vorel-stem/t1/s1")" = 404
check "dot-dot piece refused" test "$(status --path-as-is "$base/vorel-stem/t1/../abc")" = 404
last="${secret: -1}"
[ "$last" = 0 ] && other=1 || other=0
# A player keeps one connection for its successive ranges: the second
# request on it is answered without a new connection, refusals included.
check "keep-alive: one connection for several requests" test \
  "$(curl -s -o /dev/null -o /dev/null -o /dev/null -w '%{num_connects}' -r 0-9 \
     "$base/vorel-track/abc" "$base/vorel-adopt/abc" "$base/vorel-track/abc")" = 100
# Successive ranges on one page connection reuse one Core connection.
lines_before=$(wc -l <"$work/nginx/access.log")
curl -s -o /dev/null -o /dev/null -o /dev/null -o /dev/null -r 0-9 "$base/vorel-track/abc" \
  "$base/vorel-track/abc" "$base/vorel-track/abc" "$base/vorel-track/abc"
wait_for 100 bash -c "[ \$(wc -l <'$work/nginx/access.log') -ge $((lines_before + 4)) ]"
check "one Core connection for a page connection's requests" \
  test "$(tail -n +$((lines_before + 1)) "$work/nginx/access.log" | cut -d' ' -f1 | sort -u | wc -l)" = 1
curl -s -D "$work/ch" -o "$work/chunked" "$base/vorel-track/chunked"
check "upstream without a length: whole body" cmp "$work/chunked" "$work/www/v1/media/track/chunked"
check "upstream without a length: no length, closed" bash -c "grep -qi '^connection: close' '$work/ch' && ! grep -qi '^content-length' '$work/ch'"
check "wrong secret 404" test "$(status "$proxy_root/${secret%?}$other/vorel-track/abc")" = 404
check "unknown scheme 404" test "$(status "$base/vorel-adopt/abc")" = 404
check "missing file: upstream 404 passes" test "$(status "$base/vorel-track/nope")" = 404
check "OPTIONS 204" test "$(status -X OPTIONS "$base/vorel-track/abc")" = 204
check "POST 405" test "$(status -X POST "$base/vorel-track/abc")" = 405
check "foreign Host 404" test "$(status -H 'Host: example.com' "$base/vorel-track/abc")" = 404
check "non-ASCII range not forwarded: 200" \
  test "$(status -H $'Range: bytes=0-9\xc3\xa9' "$base/vorel-track/abc")" = 200

# Upstream refusals become the empty 404: a proxy with a wrong token.
"$tool" "$nginx_url" "0000" >"$work/proxy2.out" &
pids+=($!)
wait_for 100 test -s "$work/proxy2.out"
bad="$(head -n1 "$work/proxy2.out")"
# A reader that stops mid-answer for longer than the proxy lets the Core be
# silent (1 s here) still gets the whole body: its pause is not a stall.
head -c 24000000 /dev/urandom >"$work/www/v1/media/track/long"
chmod a+r "$work/www/v1/media/track/long"
"$tool" "$nginx_url" "$token" 1000 >"$work/proxy3.out" &
pids+=($!)
wait_for 100 test -s "$work/proxy3.out"
short="$(head -n1 "$work/proxy3.out")"
want="$(stat -c %s "$work/www/v1/media/track/long") $(sha256sum "$work/www/v1/media/track/long" | cut -d' ' -f1)"
check "paused reader: whole body" \
  test "$(python3 "$here/paused_reader.py" "$short/vorel-track/long" 3000000 3)" = "$want"
tail_want="$((24000000 - 7000000)) $(tail -c +7000001 "$work/www/v1/media/track/long" | sha256sum | cut -d' ' -f1)"
check "paused reader: range from 7 MB" \
  test "$(python3 "$here/paused_reader.py" "$short/vorel-track/long" 2000000 3 7000000-)" = "$tail_want"

# An upstream that limits ranges as the Core does (1,024,000 bytes): the
# page gets the range it asked for whole, as one answer, and a body the
# upstream cuts short (once) is taken up again where it stopped.
mkdir -p "$work/capped/v1/media/track"
cp "$work/www/v1/media/track/long" "$work/capped/v1/media/track/long"
# capped_proxy <name> [<stand-in option>...]: sets <name>_base and
# <name>_pid (the proxy's); the proxy's own arguments after the token are
# those in proxy_args (the source idle limit first).
proxy_args=(1000)
capped_proxy() {
  local name="$1"
  shift
  python3 "$here/capped_upstream.py" "$work/capped" "$token" "$@" >"$work/$name.port" &
  pids+=($!)
  wait_for 100 test -s "$work/$name.port" || fail "$name: the stand-in did not start"
  # Without the descriptors this shell holds, so that all the proxy's are its own.
  python3 -c 'import os, sys; os.closerange(3, os.sysconf("SC_OPEN_MAX")); os.execv(sys.argv[1], sys.argv[1:])' \
    "$tool" "http://127.0.0.1:$(head -n1 "$work/$name.port")" "$token" "${proxy_args[@]}" \
    >"$work/$name.out" &
  pids+=($!)
  eval "${name}_pid=$!"
  wait_for 100 test -s "$work/$name.out" || fail "$name: the proxy did not start"
  eval "${name}_base=\"\$(head -n1 '$work/$name.out')\""
}
capped_proxy capped
curl -s -D "$work/capped.h" -r 7000000- -o "$work/capped.body" "$capped_base/vorel-track/long"
check "capped upstream: the open range's answer names the rest of the file" \
  grep -qi '^content-range: bytes 7000000-23999999/24000000' "$work/capped.h"
check "capped upstream: its length" grep -qi '^content-length: 17000000' "$work/capped.h"
check "capped upstream: its bytes" cmp "$work/capped.body" <(tail -c +7000001 "$work/www/v1/media/track/long")
curl -s -D "$work/capped2.h" -r 100-2099999 -o "$work/capped2.body" "$capped_base/vorel-track/long"
check "capped upstream: a closed range is given whole" bash -c \
  "grep -qi '^content-range: bytes 100-2099999/24000000' '$work/capped2.h' && cmp '$work/capped2.body' <(head -c 2100000 '$work/www/v1/media/track/long' | tail -c +101)"
check "capped upstream: a paused reader gets the whole range" \
  test "$(python3 "$here/paused_reader.py" "$capped_base/vorel-track/long" 2000000 3 7000000-)" = "$tail_want"
capped_proxy cutting --cut-after 5000000
curl -s -o "$work/cut.body" "$cutting_base/vorel-track/long"
check "an upstream body cut short is taken up again where it stopped" \
  cmp "$work/cut.body" "$work/www/v1/media/track/long"

# The page's Range is read as the Core reads it, in every form, and If-Range
# reaches the Core.
head -c 5000000 /dev/urandom >"$work/capped/v1/media/track/five"
five="$work/capped/v1/media/track/five"
while IFS='|' read -r range want_first want_last; do
  curl -s -D "$work/r.h" -H "Range: $range" -o "$work/r.body" "$capped_base/vorel-track/long"
  check "range '$range': the whole range is named" \
    grep -qi "^content-range: bytes $want_first-$want_last/24000000" "$work/r.h"
  check "range '$range': its bytes" cmp "$work/r.body" \
    <(tail -c +$((want_first + 1)) "$work/www/v1/media/track/long" | head -c $((want_last - want_first + 1)))
done <<ROWS
bytes=-2000000|22000000|23999999
Bytes=100-2099999|100|2099999
bytes= 100-2099999|100|2099999
bytes=	100-2099999 |100|2099999
bytes=20000000-99999999999999999999999|20000000|23999999
ROWS
check "If-Range of another version: the whole file" \
  test "$(status -r 100-199 -H 'If-Range: "other"' "$capped_base/vorel-track/long")" = 200
tag="$(curl -s -I -H "Authorization: Bearer $token" "http://127.0.0.1:$(head -n1 "$work/capped.port")/v1/media/track/long" |
  grep -i '^etag:' | cut -d' ' -f2- | tr -d '\r')"
curl -s -D "$work/ir.h" -r 7000000- -H "If-Range: $tag" -o "$work/ir.body" "$capped_base/vorel-track/long"
check "If-Range of this version: the range, whole" bash -c \
  "grep -qi '^content-range: bytes 7000000-23999999/24000000' '$work/ir.h' && cmp '$work/ir.body' <(tail -c +7000001 '$work/www/v1/media/track/long')"

# Retries count headway by place in the file: a Core that cuts every other
# answer gives the page every byte; one that never gets on costs two tries.
capped_proxy alternating --cuts=-,0
curl -s -r 0- -o "$work/alt.body" "$alternating_base/vorel-track/five"
check "a Core cutting every other answer: every byte" cmp "$work/alt.body" "$five"
capped_proxy trickling --cuts 1 --log "$work/trickling.log"
curl -s -r 0- -o "$work/trickle.body" "$trickling_base/vorel-track/five"
# Each try hands the page the one byte it got, so the body counts the tries:
# once it has ended, no third can still come.
check "a Core giving a byte an answer: the answer ends after the two bytes given" \
  cmp "$work/trickle.body" <(head -c 2 "$five")
wait_for 100 bash -c "[ \"\$(wc -l <'$work/trickling.log')\" -ge 2 ]"
check "a Core giving a byte an answer: two tries" test "$(wc -l <"$work/trickling.log")" = 2

# One limit for a silent Core, at a piece boundary as within a body.
capped_proxy stalling --stall-request 2 --stall-ms 4000
curl -s -r 0- -o "$work/stall.body" "$stalling_base/vorel-track/five"
check "a Core silent past the limit between pieces: the answer ends after the first piece" \
  cmp "$work/stall.body" <(head -c 1024000 "$five")
proxy_args=(3000)
capped_proxy pausing --stall-request 2 --stall-ms 1500
curl -s -r 0- -o "$work/pause.body" "$pausing_base/vorel-track/five"
check "a Core silent within the limit between pieces: every byte" cmp "$work/pause.body" "$five"
proxy_args=(1000)

# A file renamed over or rewritten in place while the page holds still: the
# answer ends with bytes of the first version only.
for how in rename rewrite; do
  ver="$work/capped/v1/media/track/ver-$how"
  head -c 24000000 /dev/urandom >"$ver"
  cp "$ver" "$work/ver-$how.first"
  rm -f "$work/$how.paused" "$work/$how.go"
  python3 "$here/paused_reader.py" "$capped_base/vorel-track/ver-$how" 2000000 60 0- \
    --paused "$work/$how.paused" --resume-on "$work/$how.go" --save "$work/$how.body" \
    >"$work/$how.out" &
  reader=$!
  wait_for 300 test -e "$work/$how.paused" || fail "$how: the reader never held still"
  if [ "$how" = rename ]; then
    head -c 24000000 /dev/urandom >"$ver.new"
    touch -r "$ver" "$ver.new"
    mv "$ver.new" "$ver"
  else
    python3 -c 'import os, sys
p = sys.argv[1]
st = os.stat(p)
with open(p, "r+b") as f:
    f.write(os.urandom(st.st_size))
os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))' "$ver"
  fi
  touch "$work/$how.go"
  wait "$reader"
  # At least what the reader took before it held still, all of it of the
  # first version.
  got="$(stat -c %s "$work/$how.body" 2>/dev/null)"
  got="${got:-0}"
  check "$how mid-answer: the answer ends after the bytes read before the change ($got)" \
    bash -c "[ $got -ge 2000000 ] && [ $got -lt 24000000 ]"
  check "$how mid-answer: only bytes of the first version" \
    bash -c "[ $got -ge 2000000 ] && cmp '$work/$how.body' <(head -c $got '$work/ver-$how.first')"
done

# Only the page gets in. Every descriptor is close-on-exec, the kept page
# and Core connections included.
# cloexec_all <pid> <sockets>: fails naming the first descriptor without it,
# and when it has not seen at least <sockets> sockets of a running process.
cloexec_all() {
  local f n flags sockets=0
  running "$1" || { echo "process $1 is not running" >&2; return 1; }
  for f in /proc/"$1"/fdinfo/*; do
    n="${f##*/}"
    [[ "$n" =~ ^[0-9]+$ ]] || continue
    [ "$n" -le 2 ] && continue
    flags="$(awk '/^flags:/ {print $2}' "$f" 2>/dev/null)"
    [ -n "$flags" ] || continue # closed since the listing
    if (((8#$flags & 8#2000000) == 0)); then
      echo "descriptor $n ($(readlink /proc/"$1"/fd/"$n")) is inherited by children" >&2
      return 1
    fi
    [[ "$(readlink /proc/"$1"/fd/"$n")" == socket:* ]] && sockets=$((sockets + 1))
  done
  if [ "$sockets" -lt "$2" ]; then
    echo "$sockets sockets of process $1 judged, $2 expected" >&2
    return 1
  fi
}
rm -f "$work/kept.ready" "$work/kept.go"
python3 "$here/door_client.py" keep "$capped_base/vorel-track/five" "$work/kept.ready" "$work/kept.go" &
pids+=($!)
wait_for 300 test -e "$work/kept.ready"
# Its listener, the kept page connection and the Core connection behind it.
check "every descriptor of the proxy is close-on-exec" cloexec_all "$capped_pid" 3
touch "$work/kept.go"
sockets_of() { find /proc/"$1"/fd -lname 'socket:*' 2>/dev/null | wc -l; }
# A connection without the secret is closed after its answer, one that says
# nothing after the short limit, and silent ones hold no more than the cap.
proxy_args=(1000 8 500)
capped_proxy door
door_port="${door_base#http://127.0.0.1:}"
door_port="${door_port%%/*}"
check "a wrong secret: 404, then closed" bash -c "python3 '$here/door_client.py' closed $door_port 20 \
  'GET /$(printf '0%.0s' $(seq 64))/vorel-track/five HTTP/1.1\nHost: 127.0.0.1:$door_port\n\n' | grep -q '^HTTP/1.1 404'"
check "a silent connection is closed after the short limit" \
  python3 "$here/door_client.py" closed "$door_port" 20
proxy_args=(1000 8 600000)
capped_proxy capped_door
door_port="${capped_door_base#http://127.0.0.1:}"
door_port="${door_port%%/*}"
# A whole head without the secret is answered as it comes, whatever body it
# announces (its body never comes here), well before the short limit.
while IFS='|' read -r what announced; do
  check "a wrong secret announcing $what: 404 at once, then closed" bash -c "python3 \
    '$here/door_client.py' closed $door_port 20 'GET /$(printf '0%.0s' $(seq 64))/vorel-track/five \
HTTP/1.1\nHost: 127.0.0.1:$door_port\n$announced\n\n' | grep -q '^HTTP/1.1 404'"
done <<'ROWS'
a chunked body|Transfer-Encoding: chunked
a length|Content-Length: 100000
a length it waits to send|Content-Length: 100000\nExpect: 100-continue
ROWS
# Four hundred of them, at a cap of eight: were each to keep its place for
# the second that one not yet showing the secret has, the page would wait
# fifty; those that have sent nothing give way at once.
python3 "$here/door_client.py" hold "$door_port" 400 "$work/held.ready" "$work/held.go" &
pids+=($!)
wait_for 300 test -e "$work/held.ready"
held="$(sockets_of "$capped_door_pid")"
# The listener and the cap's eight at the most.
check "silent connections beyond the cap wait outside ($held sockets held)" \
  bash -c "[ $held -ge 1 ] && [ $held -le 9 ]"
check "beside them, the page is served" \
  test "$(status --max-time 20 -r 0-9 "$capped_door_base/vorel-track/five")" = 206
touch "$work/held.go"
# Out of descriptors, the proxy waits instead of spinning on its accepts,
# and serves the waiting page once it has them again.
proxy_args=(1000)
capped_proxy starved
python3 "$here/door_client.py" starve "$starved_pid" "$starved_base/vorel-track/five" >"$work/starved"
ticks="$(awk '$1 == "ticks" {print $2}' "$work/starved")"
check "out of descriptors: no spinning (${ticks:-no} ticks in 2 s)" test "${ticks:-999}" -lt 40
check "descriptors back: the waiting page is served" grep -qx 'status 206' "$work/starved"

refused="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$bad/vorel-track/abc")"
check "upstream 401 becomes 404" test "${refused% *}" = 404
check "its body is empty ($refused)" test "$refused" = "404 0"
finish_test
