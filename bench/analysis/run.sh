#!/bin/sh
# request_track_analysis on a 10-minute 48 kHz stereo 24-bit WAV and on a
# 512 MiB one, beside the raw passes it is made of (streaming envelope and
# sha256_file over the same file), best of three, warm cache; then the
# answer from the valid analysis file.
# Usage: bench/analysis/run.sh [BUILD_DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
bench=$build/bin/vorel_analysis_bench
[ -x "$bench" ] || { echo "build vorel_analysis_bench first ($bench)" >&2; exit 1; }
work=$(mktemp -d /tmp/vorel-analysis-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "CPU: $(lscpu | sed -n 's/^Model name: *//p')"
id=0000000000000000000000000a
for case in "ten 600" "big 1864"; do
  set -- $case
  mkdir -p "$work/$1/$id"
  wav=$work/$1/$id/audio.wav
  sox -n -r 48000 -b 24 -c 2 "$wav" synth "$2" sine 220 pinknoise gain -6
  cat "$wav" >/dev/null
  echo "file: $(stat -c %s "$wav") bytes"
  best() { for i in 1 2 3; do rm -f "$work"/*/$id/analysis.v1.json; "$bench" "$@"; done | sort -t= -k2 -g | head -n 1; }
  best request "$work/$1" "$id"
  best envelope "$wav"
  best sha256 "$wav"
  "$bench" request "$work/$1" "$id" >/dev/null
  "$bench" reuse "$work/$1" "$id"
done
