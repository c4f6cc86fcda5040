#!/bin/sh
# The built-in detectors beside aubio on the same files, one run after the
# other on a warm page cache:
#   10-minute 44.1 kHz stereo 16-bit WAV of sox-made rhythm and chords:
#     detect (decode + tempo + key, in-process) against `aubio tempo -i`;
#   60-minute 44.1 kHz mono 16-bit WAV (stereo would pass the 512 MiB
#     file limit): detect's peak memory, which the 480 s cap keeps flat.
# Usage: bench/processors/run.sh [BUILD_DIR]   (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
bench=$build/bin/vorel_processors_bench
[ -x "$bench" ] || { echo "build vorel_processors_bench first ($bench)" >&2; exit 1; }

work=${TMPDIR:-/tmp}/vorel-processors-bench
mkdir -p "$work"
ten=$work/ten-minutes-rhythm-chords.wav
hour=$work/sixty-minutes-mono.wav
if [ ! -f "$ten" ]; then
  echo "making $ten"
  # One 8-second bar pattern at 120 BPM: kick, snare and hats over a
  # C-F-G-C progression, repeated to 10 minutes.
  b=$work/bar
  sox -n -r 44100 "$b-kick.wav" synth 0.08 sine 60 fade 0 0.08 0.07 pad 0 0.92 repeat 7
  sox -n -r 44100 "$b-snare.wav" synth 0.05 whitenoise vol 0.4 pad 0.5 0.45 repeat 7
  sox -n -r 44100 "$b-hat.wav" synth 0.02 whitenoise highpass 7000 vol 0.2 pad 0 0.23 repeat 31
  for c in "0 4 7" "5 9 12" "7 11 14" "0 4 7"; do
    set -- $c
    sox -n -r 44100 -c 1 "$b-chord-$1.wav" synth 2 sine %$(($1 - 9)) sine %$(($2 - 9)) sine %$(($3 - 9)) vol 0.2
  done
  sox "$b-chord-0.wav" "$b-chord-5.wav" "$b-chord-7.wav" "$b-chord-0.wav" "$b-chords.wav"
  sox -m "$b-kick.wav" "$b-snare.wav" "$b-hat.wav" "$b-chords.wav" "$b-bar.wav" trim 0 8
  sox "$b-bar.wav" -b 16 -c 2 "$ten" repeat 74
  rm -f "$b"-*.wav
fi
if [ ! -f "$hour" ]; then
  echo "making $hour"
  sox "$ten" -c 1 "$hour" repeat 5
fi
soxi "$ten" | grep -E 'Channels|Sample Rate|Precision|Duration'
soxi "$hour" | grep -E 'Channels|Duration'
cat "$ten" "$hour" > /dev/null   # warm the page cache

best() {  # best of three: the line with the lowest seconds
  for i in 1 2 3; do "$@"; done | sort -t= -k2 -g | head -n 1
}
aubio_best() {
  for i in 1 2 3; do
    { /usr/bin/time -f "%e %M" aubio tempo -i "$1" 2>&1 >/dev/null; } | tail -n 1
  done | sort -g | head -n 1
}
samples=$(soxi -s "$ten")
echo "ten minutes: $(best "$bench" steps "$ten")"
d10=$(best "$bench" detect "$ten")
echo "ten minutes: $d10"
a10=$(aubio_best "$ten")
echo "ten minutes: aubio tempo seconds=$(echo "$a10" | cut -d' ' -f1) peak_rss_kib=$(echo "$a10" | cut -d' ' -f2) bpm=$(aubio tempo -i "$ten" | tail -n 1)"
d60=$(best "$bench" detect "$hour")
echo "sixty minutes: $d60"

field() { echo "$1" | sed -n "s/.*$2=\([0-9.]*\).*/\1/p"; }
growth10=$(( $(field "$d10" peak_rss_after_kib) - $(field "$d10" peak_rss_before_kib) ))
growth60=$(( $(field "$d60" peak_rss_after_kib) - $(field "$d60" peak_rss_before_kib) ))
# decoded samples: the first 480 s, resampled to 44.1 kHz
decoded=$(( samples < 21168000 ? samples : 21168000 ))
limit=$(( (4 * decoded + 32 * 1048576) / 1024 ))
echo "peak RSS growth: ten minutes ${growth10} KiB (limit ${limit} KiB), sixty minutes ${growth60} KiB (within 8 MiB: $([ $((growth60 - growth10)) -le 8192 ] && echo yes || echo no))"
awk -v a="$(field "$d10" seconds)" -v b="$(echo "$a10" | cut -d' ' -f1)" \
  'BEGIN { printf "detect wall time / aubio tempo wall time: %.2f (at most 1 wanted)\n", a / b }'
