#!/usr/bin/env bash
# What playing costs the window: the CPU of its web process while a 3-minute
# take (44.1 kHz, 16-bit, stereo) plays from the player bar under Xvfb with
# openbox (no GPU), each waveform mode ("Signed peaks", "Mirrored peaks",
# "Timeline") beside the reference, the same take playing with the waveform
# switched off, and paused. One window, one run: three rounds of 10-second
# samples, the five settings interleaved in each; the medians and each
# mode's ratio to the reference. Target: every mode at most 1.5x the reference.
# Usage: bench/player/run.sh <build dir>
set -uo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
source "$top/testing/shell/session.sh"
source "$top/testing/shell/window.sh"
test_build="$build/bin/vorel_desktop_test"
[ -x "$test_build" ] || { echo "no test build at $test_build" >&2; exit 1; }
echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
start_display
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
mkdir -p "$work/tracks"
secs=180
sox -q -n -r 44100 -c 2 -b 16 "$work/tracks/take.wav" synth "$secs" pinknoise vol 0.3 tremolo 0.5 80
export VOREL_TEST_CONTROL="$work/ctl" VOREL_TRACKS_DIR="$work/tracks"
open_test_window "$work/profile" || exit 1

# The page's one player element, noted when it first plays.
js 'const play = HTMLMediaElement.prototype.play; window.seen = []; HTMLMediaElement.prototype.play = function () { if (!window.seen.includes(this)) window.seen.push(this); return play.apply(this, arguments); }; return 1' >/dev/null
js '[...document.querySelectorAll("nav[aria-label=Views] button")].find(b => b.textContent.trim() === "Library").click(); return 1' >/dev/null
wait_js 600 'return !!document.querySelector("main button.play[aria-label^=Play]")' || { echo "no track in the library" >&2; exit 1; }
js 'document.querySelector("main button.play[aria-label^=Play]").click(); return 1' >/dev/null
el='window.seen[0]'
bar='document.querySelector("footer[aria-label=Player]")'
wait_js 600 "return !!$el && $el.currentTime > 1 && !!$bar.querySelector(\".waveform svg.shape\")" ||
  { echo "the take did not play with its waveform drawn" >&2; exit 1; }

# The web process: the program's descendant that runs WebKitWebProcess.
web_process() {
  local queue=("$1") p c
  while [ ${#queue[@]} -gt 0 ]; do
    p="${queue[0]}"
    queue=("${queue[@]:1}")
    if [ "$p" != "$1" ] && tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q 'WebKitWebProcess'; then
      echo "$p"
      return 0
    fi
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do queue+=("$c"); done
  done
  return 1
}
web="$(web_process "$pid_t")" || { echo "no web process under $pid_t" >&2; exit 1; }
hz=$(getconf CLK_TCK)
ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

# set_display <off|peaks|mirrored|timeline>: through the bar's own display
# options, as a person switches them; waits until the bar shows it.
set_display() {
  local mode="$1" show=true shown
  [ "$mode" = off ] && show=false
  js "const o = $bar.querySelector(\"button[aria-label='Customize player']\"); o.click(); await new Promise(r => requestAnimationFrame(r)); const pop = $bar.querySelector(\".pop\"); const sw = [...pop.querySelectorAll(\"button[role=switch]\")].find(b => b.textContent.trim() === \"Waveform\"); if ((sw.getAttribute(\"aria-checked\") === \"true\") !== $show) sw.click(); if ($show) { const s = [...pop.querySelectorAll(\"label\")].find(l => l.textContent.trim().startsWith(\"Waveform\")).querySelector(\"select\"); s.value = \"$mode\"; s.dispatchEvent(new Event(\"change\", {bubbles: true})); } await new Promise(r => requestAnimationFrame(r)); o.click(); return 1" >/dev/null
  case "$mode" in
    off) shown="!$bar.querySelector(\".waveform\")" ;;
    timeline) shown="!!$bar.querySelector(\".waveform .bar\")" ;;
    *) shown="!!$bar.querySelector(\".waveform svg.shape\")" ;;
  esac
  wait_js 100 "return $shown && !$bar.querySelector(\".pop\")"
}
# sample <setting>: 10 s of the web process's CPU, in % of one core, while
# the take plays (or stands paused); starts again from 5 s near the end.
sample() {
  local setting="$1" t0 c0 t1 c1 p0 p1
  if [ "$setting" = paused ]; then
    js "$el.pause(); return 1" >/dev/null
    wait_js 100 "return $el.paused"
  else
    set_display "$setting" || { echo "the bar did not show $setting" >&2; return 1; }
    if [ "$(js "return $el.currentTime > $secs - 25")" = true ]; then
      js "$el.currentTime = 5; return 1" >/dev/null
      wait_js 100 "return !$el.seeking && $el.currentTime < 20"
    fi
    js "$el.play(); return 1" >/dev/null
    wait_js 100 "return !$el.paused"
  fi
  # What the switch itself drew is not part of the sample.
  wait_js 100 'return await new Promise(r => setTimeout(() => r(true), 1000))'
  p0="$(js "return $el.currentTime")"
  c0=$(ticks "$web") t0=$(date +%s%N)
  sleep 10
  c1=$(ticks "$web") t1=$(date +%s%N)
  p1="$(js "return $el.currentTime")"
  if [ "$setting" != paused ] && ! awk -v a="$p0" -v b="$p1" 'BEGIN { exit !(b - a > 9) }'; then
    echo "the take did not play through the $setting sample ($p0 s to $p1 s)" >&2
    return 1
  fi
  awk -v c=$((c1 - c0)) -v hz="$hz" -v ns=$((t1 - t0)) 'BEGIN { printf "%.1f", 100 * c / hz / (ns / 1e9) }'
}

settings=(off peaks mirrored timeline paused)
declare -A figures=()
status=0
for round in 1 2 3; do
  for s in "${settings[@]}"; do
    f="$(sample "$s")" || { status=1; continue; }
    figures[$s]+="$f "
    echo "round $round, $s: $f %" >&2
  done
done
js "$el.pause(); return 1" >/dev/null
median() { printf '%s\n' $1 | sort -n | awk '{a[NR] = $1} END {if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
ref="$(median "${figures[off]:-}")"
echo "web process CPU while the take plays, % of one core (median of three 10 s samples):"
label() { case "$1" in off) echo "waveform off";; peaks) echo "Signed peaks";; mirrored) echo "Mirrored peaks";; timeline) echo "Timeline";; paused) echo "paused";; esac; }
for s in "${settings[@]}"; do
  m="$(median "${figures[$s]:-}")"
  [ -n "$m" ] || { echo "  $(label "$s"): no figure"; status=1; continue; }
  line="$(printf '  %-15s %6s %%  (%s)' "$(label "$s"):" "$m" "${figures[$s]% }")"
  case "$s" in
    peaks | mirrored | timeline)
      ratio="$(awk -v a="$m" -v b="$ref" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }')"
      verdict=met
      awk -v r="$ratio" 'BEGIN { exit !(r != "inf" && r <= 1.5) }' || { verdict="NOT met"; status=1; }
      line+="  ${ratio}x waveform off (target <= 1.5: $verdict)" ;;
  esac
  echo "$line"
done
end_program "$pid_t"
exit $status
