#!/usr/bin/env bash
# The adopt window of the program under Xvfb: an adopting launch shows only
# the adopt window; Enter starts the backup, which relaunches into the main
# window; File > Library Backup... opens the backup view; a held classic lock
# file refuses the start.
# Usage: adopt_window_test.sh <vorel>
set -uo pipefail
vorel="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../shell/session.sh"
start_display
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
shots="${VOREL_SHOT_DIR:-$work}"
mkdir -p "$shots"
prof="$work/prof"
python3 "$here/make_classic_profile.py" "$prof/Vorel" --audio-mib 1 >/dev/null

adopt_window() { xdotool search --all --onlyvisible --pid "$1" --name '^Vorel$' 2>/dev/null | head -n1; }
main_window() { xdotool search --all --onlyvisible --pid "$1" --name '^Vorel ' 2>/dev/null | head -n1; }
shot() { # shot <window> <file>: waits for a non-blank screenshot
  wait_for 300 bash -c "import -window $1 '$shots/$2' 2>/dev/null && [ \"\$(convert '$shots/$2' -format '%k' info:)\" -gt 20 ]"
}

# A held lock file of the classic edition: refused before any window.
flock -o "$prof/Vorel/lockfile" sleep 60 &
holder=$!
pids+=("$holder")
sleep 0.3
VOREL_NONINTERACTIVE=1 "$vorel" --profile-dir "$prof" --adopt-electron-profile >/dev/null 2>"$work/held.err"
rc=$?
kill "$holder"
wait "$holder" 2>/dev/null
check "held lockfile: exit 2 (got $rc)" test "$rc" = 2
check "held lockfile: the ClassicRunning text" grep -q \
  'vorel: Vorel (classic) is running (lockfile is open). Close Vorel (classic) and try again.' "$work/held.err"

"$vorel" --profile-dir "$prof" --adopt-electron-profile >"$work/a.out" 2>"$work/a.err" &
pid=$!
pids+=("$pid")
wait_for 600 bash -c "[ -n \"\$(xdotool search --all --onlyvisible --pid $pid --name '^Vorel\$' 2>/dev/null)\" ]"
win="$(adopt_window "$pid")"
check "adopt window shown" test -n "$win"
check "only the adopt window" test -z "$(main_window "$pid")"
check "adopt window 640x720" bash -c "xwininfo -id $win | grep -q 'Width: 640' && xwininfo -id $win | grep -q 'Height: 720'"
check "adopt view drawn" shot "$win" adopt-view.png
check "no Core before adoption" bash -c "! grep -q 'listening' '$work/a.out'"

# "Back up and continue" has the focus: Enter starts the job.
xdotool windowactivate --sync "$win" key Return
wait_for 600 bash -c "[ -n \"\$(xdotool search --all --onlyvisible --pid $pid --name '^Vorel ' 2>/dev/null)\" ]"
check "relaunched into the main window" test -n "$(main_window "$pid")"
check "marker written" test -f "$prof/Vorel/tauri-adopted.json"
check "backup sealed" bash -c "ls -d '$prof'/shell-adopt-*/adopt-manifest.json >/dev/null"

# File > Library Backup... (the first entry of the first menu).
mwin="$(main_window "$pid")"
for keys in "F10 Return" "F10 Down Return"; do
  xdotool windowactivate --sync "$mwin" key $keys
  wait_for 50 bash -c "[ -n \"\$(xdotool search --all --onlyvisible --pid $pid --name '^Vorel\$' 2>/dev/null)\" ]" && break
  xdotool key Escape Escape
done
bwin="$(adopt_window "$pid")"
check "backup view opened from the menu" test -n "$bwin"
check "backup view drawn" shot "$bwin" backup-view.png

kill -TERM "$pid"
check "SIGTERM ends it" bash -c "for i in \$(seq 100); do kill -0 $pid 2>/dev/null || exit 0; sleep 0.1; done; exit 1"
finish_test
