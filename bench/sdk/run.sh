#!/bin/sh
# validate_plugin_manifest from text (~4 KB manifest, every section; median
# of 10,000) and validate_public_catalog from text (1,000 entries; median of
# RUNS), each beside node's JSON.parse of the same text.
#   bench/sdk/run.sh [BUILD_DIR] [RUNS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${2:-15}
bench=$build/bin/vorel_sdk_bench
dir=$build/bench-sdk
mkdir -p "$dir"
[ -f "$dir/catalog.json" ] || "$bench" generate "$dir"
m=$dir/manifest.json
c=$dir/catalog.json
echo "manifest: $(wc -c <"$m") bytes; catalog: $(wc -c <"$c") bytes"
om=$("$bench" manifest "$m" 10000)
nm=$(/usr/bin/node "$here/node_bench.js" "$m" 10000 | awk '{print $1}')
oc=$("$bench" catalog "$c" "$runs")
nc=$(/usr/bin/node "$here/node_bench.js" "$c" "$runs" | awk '{print $1}')
echo "manifest (µs, median): vorel $om  node JSON.parse $nm"
echo "catalog  (µs, median): vorel $oc  node JSON.parse $nc"
awk -v o="$om" -v n="$nm" 'BEGIN{printf "manifest: vorel/node = %.2f (limit 3)\n", o/n}'
awk -v o="$oc" -v n="$nc" 'BEGIN{printf "catalog:  vorel/node = %.2f (limit 3)\n", o/n}'
