#!/bin/sh
# Parse + ECMAScript indented write (width 1) of a 10,000-track library
# document, ours beside node's JSON.parse + JSON.stringify(v, null, 1).
#   bench/json/run.sh [BUILD_DIR] [RUNS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${2:-15}
bench=$build/bin/vorel_json_bench
doc=$build/bench-json-library.json
[ -f "$doc" ] || "$bench" generate "$doc" 10000 >/dev/null
echo "document: $(wc -c <"$doc") bytes, $runs runs, times in ms (best, median)"
ours=$("$bench" time "$doc" "$runs")
trim=$("$bench" time "$doc" "$runs" trim)
node=$(/usr/bin/node "$here/node_bench.js" "$doc" "$runs")
printf '%s\n' "$ours" | sed 's/^/vorel       /'
printf '%s\n' "$trim" | sed 's/^/vorel(trim) /'
printf '%s\n' "$node" | sed 's/^/node        /'
for half in parse write; do
  o=$(printf '%s\n' "$ours" | awk -v h=$half '$1==h{print $2}')
  n=$(printf '%s\n' "$node" | awk -v h=$half '$1==h{print $2}')
  awk -v h=$half -v o="$o" -v n="$n" 'BEGIN{printf "%s: node/vorel = %.2f (above 1: vorel faster)\n", h, n/o}'
done
