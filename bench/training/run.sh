#!/bin/sh
# jobs.json of about 1 MiB: the store's synced save and its load beside
# node's JSON.stringify(doc, null, 1) + temporary file, fsync, rename, folder
# fsync, and node's read + JSON.parse, in one folder.
#   bench/training/run.sh [BUILD_DIR] [RUNS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${2:-21}
bench=$build/bin/vorel_training_jobs_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" generate "$work/jobs.json" 1048576
cp "$work/jobs.json" "$work/original.json"
node -e 'const fs=require("fs");const t=fs.readFileSync(process.argv[1],"utf8");
  if(JSON.stringify(JSON.parse(t),null,1)!==t){console.error("node writes other bytes");process.exit(1)}' "$work/jobs.json"
echo "document: $(wc -c <"$work/jobs.json") bytes, $runs runs, times in ms (best, median)"
ours=$("$bench" time "$work/jobs.json" "$runs")
cmp -s "$work/jobs.json" "$work/original.json" || { echo "our save changed the bytes" >&2; exit 1; }
node=$(node "$here/node_bench.js" "$work/jobs.json" "$runs")
cmp -s "$work/jobs.json" "$work/original.json" || { echo "node's save changed the bytes" >&2; exit 1; }
printf '%s\n' "$ours" | sed 's/^/vorel /'
printf '%s\n' "$node" | sed 's/^/node  /'
for half in save load; do
  o=$(printf '%s\n' "$ours" | awk -v h=$half '$1==h{print $3}')
  n=$(printf '%s\n' "$node" | awk -v h=$half '$1==h{print $3}')
  awk -v h=$half -v o="$o" -v n="$n" 'BEGIN{printf "%s median: vorel/node = %.2f\n", h, o/n}'
done
