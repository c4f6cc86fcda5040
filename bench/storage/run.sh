#!/bin/bash
# Side-by-side figures for the storage module:
#   SHA-256 of a 1 GiB file: vorel_storage_sha256 vs `openssl dgst -sha256`
#   streaming download of that file from loopback nginx (http and https):
#   vorel_storage_fetch vs `curl -o /dev/null`, with peak RSS.
# Usage: bench/storage/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
bin=$build/bin
for tool in vorel_storage_sha256 vorel_storage_fetch vorel_storage_peer; do
  [ -x "$bin/$tool" ] || { echo "missing $bin/$tool: build the storage targets first" >&2; exit 1; }
done

tmp=$(mktemp -d)
peer_pid=
cleanup() {
  exec 4>&- 2>/dev/null || true
  [ -n "$peer_pid" ] && wait "$peer_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

file=$tmp/big.bin
echo "making a 1 GiB file..."
head -c $((1 << 30)) /dev/urandom >"$file"
cat "$file" >/dev/null  # page cache warm for both sides

runs=10
hyperfine --style basic --warmup 1 --runs $runs --export-json "$tmp/sha.json" \
  -n openssl "openssl dgst -sha256 $file" \
  -n vorel "$bin/vorel_storage_sha256 $file" >/dev/null

# The peer prints its ports and serves until its input closes.
mkfifo "$tmp/ctl"
"$bin/vorel_storage_peer" "$file" <"$tmp/ctl" >"$tmp/peer.out" &
peer_pid=$!
exec 4>"$tmp/ctl"
for _ in $(seq 100); do [ -s "$tmp/peer.out" ] && break; sleep 0.1; done
read -r tls plain ca <"$tmp/peer.out"
http_url="http://127.0.0.1:$plain/big.bin"
https_url="https://127.0.0.1:$tls/big.bin"

hyperfine --style basic --warmup 1 --runs $runs --export-json "$tmp/get.json" \
  -n curl-http "curl -sf -o /dev/null $http_url" \
  -n vorel-http "$bin/vorel_storage_fetch $http_url" \
  -n curl-https "curl -sf --cacert $ca -o /dev/null $https_url" \
  -n vorel-https "$bin/vorel_storage_fetch $https_url $ca" >/dev/null

rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
{
  echo "curl-http $(rss curl -sf -o /dev/null "$http_url")"
  echo "vorel-http $(rss "$bin/vorel_storage_fetch" "$http_url")"
  echo "curl-https $(rss curl -sf --cacert "$ca" -o /dev/null "$https_url")"
  echo "vorel-https $(rss "$bin/vorel_storage_fetch" "$https_url" "$ca")"
} >"$tmp/rss.txt"

/usr/bin/python3 - "$tmp" <<'PY'
import json, sys
tmp = sys.argv[1]
gib = 1 << 30
def means(name):
    with open(f"{tmp}/{name}.json") as f:
        return {r["command"]: r["mean"] for r in json.load(f)["results"]}
rss = dict(line.split() for line in open(f"{tmp}/rss.txt"))
sha = means("sha")
print("SHA-256 of a 1 GiB file (mean of 10 runs)")
for k in ("openssl", "vorel"):
    print(f"  {k:12s} {sha[k]:7.3f} s  {gib / sha[k] / 1e6:8.0f} MB/s")
print(f"  vorel speed = {100 * sha['openssl'] / sha['vorel']:.0f}% of openssl dgst")
get = means("get")
print("Streaming download of 1 GiB from loopback nginx (mean of 10 runs, peak RSS)")
for k in ("curl-http", "vorel-http", "curl-https", "vorel-https"):
    print(f"  {k:12s} {get[k]:7.3f} s  {gib / get[k] / 1e6:8.0f} MB/s  {int(rss[k]) / 1024:6.1f} MiB RSS")
for proto in ("http", "https"):
    print(f"  vorel {proto} speed = {100 * get['curl-' + proto] / get['vorel-' + proto]:.0f}% of curl")
PY
