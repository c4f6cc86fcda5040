#!/usr/bin/env bash
# The adopt window of the program under Xvfb: an adopting launch shows only
# the adopt window; Enter starts the backup, which relaunches into the main
# window; File > Library Backup... opens the backup view; a held classic lock
# file refuses the start. With the test build (its control socket opened at
# start): the commands' refusals from the main window and from a launch
# without the request, and a restore through the native confirmation
# (Cancel first), which relaunches into the adopt view.
# Usage: adopt_window_test.sh <vorel> [<vorel_desktop_test>]
set -uo pipefail
vorel="$1"
test_build="${2:-}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../shell/session.sh"
start_display
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
shots="${VOREL_SHOT_DIR:-$work}"
mkdir -p "$shots"
prof="$work/prof"
/usr/bin/python3 "$here/make_classic_profile.py" "$prof/Vorel" --audio-mib 1 >/dev/null

# GTK names its popup menus and their grab window after the program ("vorel",
# which the case-blind search matches too): only windows the window manager
# manages count. Each wait below waits on the very look-up whose answer the
# test then uses, and keeps that answer. A single look-up after a wait can
# come back empty while the window is shown: xdotool and xwininfo exit on
# the X error they get when any window of the display goes away during
# their walk, and a busy program makes and drops windows all the time (the
# backup view's web view as it opens). And a wait on any "Vorel" window
# passes on GTK's popup and grab windows of the program itself.
managed() { while read -r w; do xwininfo -id "$w" 2>/dev/null | grep -q 'Override Redirect State: no' && echo "$w"; done; }
adopt_window() { windows_titled '^Vorel$' --onlyvisible --pid "$1" | managed | head -n1; }
export -f managed adopt_window windows_titled
main_window() { windows_titled '^Vorel ' --onlyvisible --pid "$1" | head -n1; }
# has_adopt_window <pid>, has_main_window <pid>: true once shown; set
# found_win to the window seen.
has_adopt_window() { found_win="$(adopt_window "$1")"; [ -n "$found_win" ]; }
has_main_window() { found_win="$(main_window "$1")"; [ -n "$found_win" ]; }
# has_dialog_of <pid> <win>: the confirmation over the adopt window <win>
# (another managed "Vorel" window) is shown; sets found_win to it.
has_dialog_of() {
  found_win="$(windows_titled '^Vorel$' --onlyvisible --pid "$1" | managed |
    grep -vx "$2" | head -n1)"
  [ -n "$found_win" ]
}
gone() { ! running "$1"; }
# adopt_view_only <pid>: the adopt window is shown and no main window.
adopt_view_only() { [ -z "$(main_window "$1")" ] && [ -n "$(adopt_window "$1")" ]; }
shot() { # shot <window> <file>: waits for a non-blank screenshot
  wait_for 300 bash -c "import -window $1 '$shots/$2' 2>/dev/null && [ \"\$(convert '$shots/$2' -format '%k' info:)\" -gt 20 ]"
}

# A held lock file of the classic edition: refused before any window.
# flock runs the command once it holds the lock; the command's output is a
# file, so no stray sleep keeps the test's output open.
flock -o "$prof/Vorel/lockfile" sh -c 'echo held; exec sleep 60' >"$work/holder.out" 2>/dev/null &
holder=$!
pids+=("$holder")
wait_for 300 grep -q held "$work/holder.out"
VOREL_NONINTERACTIVE=1 "$vorel" --profile-dir "$prof" --adopt-electron-profile >/dev/null 2>"$work/held.err"
rc=$?
pkill -KILL -P "$holder"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
check "held lockfile: exit 2 (got $rc)" test "$rc" = 2
check "held lockfile: the ClassicRunning text" grep -q \
  'vorel: Vorel (classic) is running (lockfile is open). Close Vorel (classic) and try again.' "$work/held.err"

"$vorel" --profile-dir "$prof" --adopt-electron-profile >"$work/a.out" 2>"$work/a.err" &
pid=$!
pids+=("$pid")
drive "$pid" "$work/a.err"
found_win=""
wait_for 600 has_adopt_window "$pid"
win="$found_win"
check "adopt window shown" test -n "$win"
check "only the adopt window" test -z "$(main_window "$pid")"
check "adopt window 640x720" bash -c "xwininfo -id $win | grep -q 'Width: 640' && xwininfo -id $win | grep -q 'Height: 720'"
check "adopt view drawn" shot "$win" adopt-view.png
check "adopt window: the application's icon and class" bash -c \
  "xprop -id $win _NET_WM_ICON | grep -qF 'Icon (32 x 32):' &&
   xprop -id $win WM_CLASS | grep -qxF 'WM_CLASS(STRING) = \"com.taqentaqen.vorel\", \"com.taqentaqen.vorel\"'"
check "no Core before adoption" bash -c "! grep -q 'listening' '$work/a.out'"

# "Back up and continue" has the focus: Enter starts the job.
xdotool windowactivate --sync "$win" key Return
found_win=""
wait_for 600 has_main_window "$pid"
mwin="$found_win"
check "relaunched into the main window" test -n "$mwin"
check "marker written" test -f "$prof/Vorel/tauri-adopted.json"
check "backup sealed" bash -c "ls -d '$prof'/shell-adopt-*/adopt-manifest.json >/dev/null"

# File > Library Backup... from the keyboard: F10 opens the native menu with
# File selected, Return opens File with its first entry selected, Return
# runs it. A second try, should a key be lost to a busy window.
found_win=""
for try in 1 2; do
  keys_to "$mwin" F10 Return Return
  wait_for 50 has_adopt_window "$pid" && break
  xdotool key Escape Escape
done
bwin="$found_win"
check "backup view opened from the menu" test -n "$bwin"
check "backup view drawn" shot "$bwin" backup-view.png

undrive "$pid"
kill -TERM "$pid"
check "SIGTERM ends it" wait_for 100 gone "$pid"
end_program "$pid"
[ -n "$test_build" ] || finish_test

# --- the test build: refusals and the restore ---
prof="$work/prof2"
t1=01jh2c00000000000000000001 # the generator's first track
/usr/bin/python3 "$here/make_classic_profile.py" "$prof/Vorel" --audio-mib 1 >/dev/null
cp -a "$prof/Vorel" "$work/snapshot"
ctl() { /usr/bin/python3 "$here/../shell/control.py" "$work/ctl" "$@"; }
VOREL_TEST_CONTROL="$work/ctl" VOREL_TEST_CONTROL_EARLY=1 \
  "$test_build" --profile-dir "$prof" --adopt-electron-profile >"$work/t.out" 2>"$work/t.err" &
pid=$!
pids+=("$pid")
drive "$pid" "$work/t.err"
wait_for 100 test -S "$work/ctl"
check "test build: adopt window" wait_for 600 has_adopt_window "$pid"
check "adopt_begin from the adopt window" test "$(ctl 'cmd-adopt adopt_begin {}')" = null
check "test build: relaunched into the main window" wait_for 600 has_main_window "$pid"
answer="$(ctl 'cmd adopt_status {}')"
check "from the main window: not the adopt window ($answer)" test "$answer" = "error: not the adopt window"

# After adoption: a new track, and a file of a linked class replaced by rename.
mkdir -p "$prof/Vorel/tracks/t9"
printf 'new take' >"$prof/Vorel/tracks/t9/audio.wav"
printf 'replaced' >"$prof/Vorel/tracks/$t1/audio.wav.new"
mv "$prof/Vorel/tracks/$t1/audio.wav.new" "$prof/Vorel/tracks/$t1/audio.wav"
check "test build: the menu command answered" test "$(ctl "menu file.backup")" = ok
found_win=""
wait_for 300 has_adopt_window "$pid"
bwin="$found_win"
check "test build: backup view" test -n "$bwin"
check "test build: backup view drawn" shot "$bwin" backup-view-test.png

ctl 'cmd-adopt backup_restore {}' >"$work/cancel.json" &
asker=$!
found_win=""
wait_for 300 has_dialog_of "$pid" "$bwin"
d="$found_win"
check "the restore asks first" test -n "$d"
xdotool windowactivate --sync "$d" key alt+c
wait "$asker"
check "Cancel: nothing changed" answer '.ok == false and .cancelled == true and
  .message == "Cancelled. Nothing was changed."' "$(<"$work/cancel.json")"
check "Cancel: still adopted" test -f "$prof/Vorel/tauri-adopted.json"

sleep 1.1  # the set-aside folder's stamp differs from the backup's
ctl 'cmd-adopt backup_restore {}' >"$work/restore.json" &
asker=$!
found_win=""
wait_for 300 has_dialog_of "$pid" "$bwin"
d="$found_win"
xdotool windowactivate --sync "$d" key alt+o
wait "$asker"
check "restore: ok" answer '.ok == true' "$(<"$work/restore.json")"
# The relaunch (same process) shows the adopt view again, without the main window.
check "restore: relaunched into the adopt view" wait_for 600 adopt_view_only "$pid"
check "restore: marker gone" test ! -e "$prof/Vorel/tauri-adopted.json"
# (The relaunched Core's start-up sweep takes the classic profile's stale
# temporary file of the stems store, as it takes its own.)
diff -r --no-dereference -x logs -x stem-jobs.json.tmp "$work/snapshot" "$prof/Vorel" >"$work/restore.diff"
diff_rc=$?
# (diff answers 2 when it could not compare: no folder to diff is no pass.)
check "restore: the classic files are back, what came later stays" \
  bash -c "[ $diff_rc -lt 2 ] && ! grep -v '^Only in $prof/Vorel' '$work/restore.diff' | grep -q ."
check "restore: the new track stays" test "$(cat "$prof/Vorel/tracks/t9/audio.wav")" = "new take"
check "restore: the replaced file set aside" bash -c "grep -qx replaced '$prof'/shell-pre-restore-*/tracks/$t1/audio.wav"
end_program "$pid"

# A launch without the request: the adopt commands do not apply.
VOREL_TEST_CONTROL="$work/ctl3" "$test_build" --profile-dir "$work/prof3" >"$work/p3.out" 2>"$work/p3.err" &
pid=$!
pids+=("$pid")
drive "$pid" "$work/p3.err"
wait_for 600 test -S "$work/ctl3"
answer="$(/usr/bin/python3 "$here/../shell/control.py" "$work/ctl3" 'cmd-adopt adopt_status {}')"
check "without the request: does not apply ($answer)" test "$answer" = "error: adoption does not apply to this launch"
end_program "$pid"
finish_test
