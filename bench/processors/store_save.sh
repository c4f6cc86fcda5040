#!/bin/sh
# Saving a 10,000-job, 20,000-result processor store (about 20 MB) in
# process beside node writing the same parsed document with
# JSON.stringify(doc, null, 1) through a temporary file, fsync, rename and
# folder fsync; medians of the same run, one after the other.
# Usage: bench/processors/store_save.sh [BUILD_DIR] [ROUNDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
rounds=${2:-15}
work=${TMPDIR:-/tmp}/vorel-processor-store-bench
mkdir -p "$work"
"$build/bin/vorel_processor_store_bench" "$work" "$rounds"
node "$here/store_save_reference.js" "$work" "$rounds"
