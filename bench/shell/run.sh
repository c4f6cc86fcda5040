#!/usr/bin/env bash
# The desktop window's two figures, each beside its reference, in one run:
# 1. start to page load finished: `vorel --profile-dir` on a fresh profile in
#    test mode (its page-loaded line) against the bare WebKitGTK window
#    loading the same page from the same scheme; alternating, 10 runs each,
#    one Xvfb session; target: median at most 1.3x the bare window.
# 2. a 170 MB WAV read whole by successive 1,024,000-byte range requests
#    through the media proxy, straight from the Core's track route, and from
#    nginx serving the same file; target: the proxy at most 1.5x nginx's
#    time, and the proxy's memory growing by under 16 MiB.
# Usage: bench/shell/run.sh <build dir>
set -uo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
source "$top/testing/shell/session.sh"
echo "CPU: $(lscpu | sed -n 's/^Model name: *//p')"
start_display

page_dir="$(sed -n 's/^VOREL_EMBEDDED_PAGE_DIR:INTERNAL=//p' "$build/CMakeCache.txt")"
[ -n "$page_dir" ] || page_dir="$top/desktop/placeholder_page"

# now_ms, and the time until a line appears in a file (the program keeps running).
now_ms() { date +%s%3N; }
time_to_line() { # <pattern> <file> <pid> <start ms>
  while ! grep -q "$1" "$2"; do
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.005
  done
  echo $(($(now_ms) - $4))
}

ours=()
bare=()
for i in $(seq 1 10); do
  rm -rf "$work/profile"
  : >"$work/ours.err"
  t0=$(now_ms)
  VOREL_TEST_OFFSCREEN=1 "$build/bin/vorel" --profile-dir "$work/profile" >/dev/null 2>"$work/ours.err" &
  p=$!
  ours+=("$(time_to_line 'page loaded, shown without activation' "$work/ours.err" $p $t0)")
  kill -TERM $p
  wait $p
  : >"$work/bare.err"
  t0=$(now_ms)
  "$build/bin/vorel_bare_window" --page-dir "$page_dir" >/dev/null 2>"$work/bare.err" &
  p=$!
  bare+=("$(time_to_line 'bare-window: page loaded' "$work/bare.err" $p $t0)")
  kill -TERM $p
  wait $p 2>/dev/null
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
m_ours=$(median "${ours[@]}")
m_bare=$(median "${bare[@]}")
echo "start to page loaded, ms: vorel ${ours[*]}"
echo "start to page loaded, ms: bare  ${bare[*]}"
echo "median vorel $m_ours ms, bare window $m_bare ms, ratio $(awk -v a="$m_ours" -v b="$m_bare" 'BEGIN {printf "%.2f", a / b}') (target <= 1.3)"

# Media: a 170 MB WAV in the library of a headless Core, read from its track
# route straight and through the media proxy.
mkdir -p "$work/tracks"
sox -n -r 48000 -c 2 -b 24 -t wav "$work/tracks/big.wav" synth 590 sine 440 2>/dev/null
VOREL_TRACKS_DIR="$work/tracks" start_headless_core "$build/bin/vorel" "$work/core-profile"
id="$(first_track_id)" || { echo "the Core listed no track" >&2; exit 1; }
size=$(stat -c %s "$work/tracks/$id/audio.wav")
"$build/bin/vorel_media_proxy_tool" "$core_url" "$core_token" >"$work/proxy.out" &
proxy_pid=$!
pids+=($proxy_pid)
wait_for 100 test -s "$work/proxy.out"
base="$(head -n1 "$work/proxy.out")"
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
rss0=$(rss $proxy_pid)
# The reference: nginx serving the same file straight.
chmod -R a+rX "$work/tracks"
start_nginx "$work/tracks/$id"
wait_for 100 curl -sf -o /dev/null -r 0-0 "$nginx_url/audio.wav"
direct=()
proxied=()
ngx=()
for i in 1 2 3 4 5; do
  ngx+=("$(python3 "$here/range_reader.py" "$nginx_url/audio.wav" "$size")")
  direct+=("$(python3 "$here/range_reader.py" "$core_url/v1/media/track/$id" "$size" "$core_token")")
  proxied+=("$(python3 "$here/range_reader.py" "$base/vorel-track/$id" "$size")")
done
rss1=$(rss $proxy_pid)
m_direct=$(median "${direct[@]}")
m_proxied=$(median "${proxied[@]}")
m_ngx=$(median "${ngx[@]}")
echo "WAV of $size bytes in 1,024,000-byte ranges, s: nginx ${ngx[*]}; Core direct ${direct[*]}; proxy ${proxied[*]}"
echo "median nginx $m_ngx s, Core direct $m_direct s, proxy $m_proxied s"
echo "proxy / Core direct $(awk -v a="$m_proxied" -v b="$m_direct" 'BEGIN {printf "%.2f", a / b}'); proxy / nginx $(awk -v a="$m_proxied" -v b="$m_ngx" 'BEGIN {printf "%.2f", a / b}') (target <= 1.5)"
echo "proxy memory: RSS $rss0 KiB before, $rss1 KiB after, growth $(((rss1 - rss0) / 1024)) MiB (target < 16)"
