#!/usr/bin/env bash
# The door benchmark in the real window: the test build under Xvfb with
# openbox, its own Core inside it holding one track, and
# window_bench.py flooding that Core's port from the user nobody while it
# times the page's own verb calls inside the page.
# Usage: bench/door/window_bench.sh <build dir>
set -uo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
source "$top/testing/shell/session.sh"
source "$top/testing/shell/window.sh"
test_build="$build/bin/vorel_desktop_test"
[ -x "$test_build" ] || { echo "no test build at $test_build" >&2; exit 1; }
start_display
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$work/tracks"
sox -q -n -r 44100 -c 2 -b 16 "$work/tracks/door.wav" synth 2 sine 440
export VOREL_TEST_CONTROL="$work/ctl" VOREL_TRACKS_DIR="$work/tracks"
open_test_window "$work/profile" || exit 1
wait_js 600 'const r = await window.vorel.library.list(); return r.ok === true && r.data.length > 0' ||
  { echo "the window's Core did not list its track" >&2; exit 1; }
/usr/bin/python3 "$here/window_bench.py" "$work/ctl" "$pid_t"
