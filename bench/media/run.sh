#!/bin/sh
# Side-by-side figures for the audio core, one thread each, warm cache:
#   loudness + true peak: measure_level against libebur128 (I | TRUE_PEAK)
#   waveform envelope (4096 buckets) against `sox FILE -n stats`
# Usage: bench/media/run.sh [BUILD_DIR]   (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
bench=$build/bin/vorel_media_bench
[ -x "$bench" ] || { echo "build vorel_media_bench first ($bench)" >&2; exit 1; }

work=${TMPDIR:-/tmp}/vorel-media-bench
mkdir -p "$work"
wav=$work/ten-minutes-48k-24bit-stereo.wav
if [ ! -f "$wav" ]; then
  echo "making $wav (10 min, 48 kHz, 24-bit, stereo)"
  # Music-like: a tone on the left, pink noise on the right, with tremolo.
  sox -n -r 48000 -b 24 -c 2 "$wav" synth 600 sine 220 pinknoise tremolo 3 40 gain -6
fi
ls -l "$wav"
cat "$wav" > /dev/null   # warm the page cache

best() {  # best of three runs of one mode: prints its line with the lowest seconds
  for i in 1 2 3; do "$bench" "$1" "$wav"; done | sort -t= -k2 -g | head -n 1
}

echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "kernel copies this CPU runs: $("$bench" copies | tr '\n' ' ')(chosen by default: the last)"
level=$(best level)
level_mem=$(best level-memory)
ebu=$(best ebur128)
ebu_compute=$(best ebur128-compute)
wave=$(best waveform)
sox_line=""
for i in 1 2 3; do
  t=$( { OMP_NUM_THREADS=1 /usr/bin/time -f "%e %M" sox "$wav" -n stats 2>&1 >/dev/null; } | tail -n 1)
  sox_line="$sox_line$t
"
done
sox_best=$(printf '%s' "$sox_line" | sort -g | head -n 1)

echo "$level"
echo "$level_mem"
echo "$ebu"
echo "$ebu_compute"
echo "$wave"
echo "sox_stats seconds=$(echo "$sox_best" | cut -d' ' -f1) peak_rss_kib=$(echo "$sox_best" | cut -d' ' -f2)"

secs() { echo "$1" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "speed-up of measure_level (file) over libebur128 with libsndfile: $(ratio "$(secs "$ebu")" "$(secs "$level")")x"
echo "speed-up of measure_level (file) over libebur128 compute only:    $(ratio "$(secs "$ebu_compute")" "$(secs "$level")")x"
echo "speed-up of waveform envelope over sox stats:                     $(ratio "$(echo "$sox_best" | cut -d' ' -f1)" "$(secs "$wave")")x"

# Each copy the CPU runs, forced by VOREL_MEDIA_KERNEL. Targets for the avx2
# copy: loudness + true peak >= 1.5x libebur128 with libsndfile, waveform
# envelope >= 1.0x sox stats; the baseline (SSE2) copy has none.
echo "per kernel copy (targets for avx2: level >= 1.5x libebur128, waveform >= 1.0x sox):"
for copy in $("$bench" copies); do
  l=$(VOREL_MEDIA_KERNEL=$copy best level)
  w=$(VOREL_MEDIA_KERNEL=$copy best waveform)
  echo "  $copy: measure_level_file $(secs "$l") s = $(ratio "$(secs "$ebu")" "$(secs "$l")")x libebur128;" \
    "waveform $(secs "$w") s = $(ratio "$(echo "$sox_best" | cut -d' ' -f1)" "$(secs "$w")")x sox stats"
done
