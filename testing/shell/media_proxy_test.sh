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
nginx -c "$work/nginx/nginx.conf" -s reload -e "$work/nginx/error.log"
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
check "other upstream headers not copied" bash -c "! grep -qi x-secret-upstream '$work/h'"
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
capped_proxy() { # capped_proxy <name> [--cut-after N]: sets <name>_base
  local name="$1"
  shift
  python3 "$here/capped_upstream.py" "$work/capped" "$token" "$@" >"$work/$name.port" &
  pids+=($!)
  wait_for 100 test -s "$work/$name.port"
  "$tool" "http://127.0.0.1:$(head -n1 "$work/$name.port")" "$token" 1000 >"$work/$name.out" &
  pids+=($!)
  wait_for 100 test -s "$work/$name.out"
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

check "upstream 401 becomes 404" test "$(status "$bad/vorel-track/abc")" = 404
check "its body is empty" test "$(curl -s "$bad/vorel-track/abc" | wc -c)" = 0
finish_test
