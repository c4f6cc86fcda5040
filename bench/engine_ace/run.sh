#!/usr/bin/env bash
# ACE-Step driver benchmarks. Usage: run.sh <build folder>
set -uo pipefail
"$1/bin/vorel_ace_bench"
