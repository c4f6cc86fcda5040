#!/usr/bin/env bash
# Hardware benchmarks: the probe against a hung tool beside timeout(1), and planning.
# Usage: run.sh <build folder>
set -uo pipefail
build="$1"
work="$(mktemp -d /tmp/vorel-hardware-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
"$build/bin/vorel_hardware_bench" "$work" 2000
