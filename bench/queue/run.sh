#!/usr/bin/env bash
# Queue benchmarks: the document save, then verb latency under load.
# Usage: run.sh <build folder>
set -uo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/vorel-queue-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
status=0
"$build/bin/vorel_queue_save_bench" "$work" 200 || status=1
/usr/bin/python3 "$here/queue_verb_bench.py" "$build/bin/vorel_queue_test_host" \
  "$build/bin/vorel_queue_save_bench" 200 || status=1
exit $status
